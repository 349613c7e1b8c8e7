/*
 * Implements the text lookup store. resolve reads the user overrides under lock_, answers English
 * and Turkish from its arguments, and otherwise asks the cached catalogue of the language and then
 * of its fallback parent. catalog() checks the cache under lock_, reads and builds outside it, and
 * caches the result only when cacheGeneration_ is unchanged; registerSearchDirectory and
 * reloadCatalogs empty the cache and bump that generation. loadCatalog merges each candidate
 * directory from lowest to highest priority, and loadJSONPack decodes a file completely before
 * swapping in the new overrides.
 */
#include "kit/localization/QuonLocalizationStore.h"

#include "kit/localization/QuonLocalizationPack.h"
#include "kit/localization/QuonStringUtilities.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"

#include <algorithm>

namespace quon {

namespace {
std::optional<std::string> readFile(const std::filesystem::path& file) {
    auto content = readWholeFile(file);
    if (!content) return std::nullopt;
    return std::move(content).value();
}

// A function-local static shared by every language whose files hold no entries, so such loads skip
// build().
const std::shared_ptr<const QuonLoadedCatalog>& emptyCatalog() {
    static const auto empty = std::make_shared<const QuonLoadedCatalog>();
    return empty;
}

// English and Turkish texts come from resolve's arguments, so preloading never reads a file for
// them.
bool needsCatalog(QuonLanguage language) { return language != QuonLanguage::en && language != QuonLanguage::tr; }
} // namespace

QuonCatalogLocations QuonCatalogLocations::standard() {
    QuonCatalogLocations locations;
    locations.suiteDirectory = QuonLocalizationStore::sharedSuiteLocalizationsDirectory();
    locations.customPackDirectory = QuonLocalizationStore::customLanguagePacksDirectory();
    // When installedDataDirectory gives none, bundleDirectory stays unset and candidateDirectories
    // leaves it out.
    if (const auto data = QuonPaths::installedDataDirectory()) locations.bundleDirectory = *data / "Localizations";
    return locations;
}

std::filesystem::path QuonLocalizationStore::sharedSuiteLocalizationsDirectory() {
    return QuonPaths::applicationSupportDirectory() / "Quonlabs" / "Localizations";
}

std::filesystem::path QuonLocalizationStore::customLanguagePacksDirectory() {
    return sharedSuiteLocalizationsDirectory() / "Custom";
}

// The argument lists directories highest priority first; it is stored reversed (oldest first), so
// extraSearchDirectories() restores the given order. A null decompressor is replaced, so
// decompressor_ is never null.
QuonLocalizationStore::QuonLocalizationStore(std::vector<std::filesystem::path> searchDirectories,
                                             QuonCatalogLocations locations,
                                             std::shared_ptr<const QuonCatalogDecompressor> decompressor)
    : locations_(std::move(locations)),
      decompressor_(decompressor ? std::move(decompressor) : std::make_shared<QuonUnavailableDecompressor>()),
      extraSearchDirectories_(searchDirectories.rbegin(), searchDirectories.rend()) {}

QuonLocalizationStore& QuonLocalizationStore::shared() {
    static QuonLocalizationStore store;
    return store;
}

std::string QuonLocalizationStore::resolve(std::string_view key, std::string_view en, std::string_view tr,
                                           QuonLanguage language) {
    {
        // The scope closes before any catalogue work, because catalog() takes lock_ itself.
        MutexLock guard(lock_);
        if (!customOverrides_.empty()) {
            if (!key.empty()) {
                if (auto it = customOverrides_.find(key); it != customOverrides_.end() && !it->second.empty()) {
                    return it->second;
                }
            }
            if (auto it = customOverrides_.find(en); it != customOverrides_.end() && !it->second.empty()) {
                return it->second;
            }
        }
    }
    if (language == QuonLanguage::en) return std::string(en);
    if (language == QuonLanguage::tr) return std::string(tr.empty() ? en : tr);
    // lookup never returns an empty translation, so an empty catalogue entry falls through to the
    // parent's catalogue and then to `en`.
    if (auto hit = catalog(language)->lookup(key, en)) return std::move(*hit);
    if (auto parent = fallbackParent(language)) {
        if (auto hit = catalog(*parent)->lookup(key, en)) return std::move(*hit);
    }
    return std::string(en);
}

void QuonLocalizationStore::preloadIfNeeded(QuonLanguage language) {
    if (needsCatalog(language)) (void)catalog(language);
}

std::shared_ptr<const QuonLoadedCatalog> QuonLocalizationStore::catalog(QuonLanguage language) {
    std::vector<std::filesystem::path> directories;
    std::uint64_t generation = 0;
    {
        MutexLock guard(lock_);
        // The caller gets a shared pointer, so a catalogue stays alive after reloadCatalogs clears
        // the cache.
        if (auto it = loadedCatalogs_.find(language); it != loadedCatalogs_.end()) return it->second;
        generation = cacheGeneration_;
    }
    // Files are read without lock_, so two threads missing the same language can both load it;
    // both results are cached in turn, and the later one stays.
    directories = candidateDirectories();
    auto loaded = loadCatalog(rawValue(language), directories);
    MutexLock guard(lock_);
    // A load that raced with reloadCatalogs() or a registration read an outdated directory list:
    // hand it to this caller but do not cache it.
    if (generation == cacheGeneration_) loadedCatalogs_[language] = loaded;
    return loaded;
}

void QuonLocalizationStore::registerSearchDirectory(const std::filesystem::path& directory) {
    MutexLock guard(lock_);
    if (std::find(extraSearchDirectories_.begin(), extraSearchDirectories_.end(), directory) ==
        extraSearchDirectories_.end()) {
        // push_back makes the directory the newest, and it is therefore searched first; a
        // duplicate keeps its old position.
        extraSearchDirectories_.push_back(directory);
    }
    // Cleared even for a duplicate, so a caller can force a fresh read of the files.
    loadedCatalogs_.clear();
    ++cacheGeneration_;
}

std::vector<std::filesystem::path> QuonLocalizationStore::extraSearchDirectories() const {
    MutexLock guard(lock_);
    // Stored oldest first (appending, not inserting at the front, which GCC 12 at -O3 misreads as a
    // null dereference inside libstdc++); searched newest first.
    return {extraSearchDirectories_.rbegin(), extraSearchDirectories_.rend()};
}

std::vector<std::filesystem::path> QuonLocalizationStore::candidateDirectories() const {
    // With A registered and then B, the result is [B, A, custom, bundle (if set), suite].
    std::vector<std::filesystem::path> directories = extraSearchDirectories();
    directories.push_back(locations_.customPackDirectory);
    if (locations_.bundleDirectory) directories.push_back(*locations_.bundleDirectory);
    directories.push_back(locations_.suiteDirectory);
    return directories;
}

std::optional<std::string> QuonLocalizationStore::readDecodable(const std::filesystem::path& file,
                                                                bool compressed) const {
    auto bytes = readFile(file);
    if (!bytes) return std::nullopt;
    if (compressed) return decompressor_->decompressLZFSE(*bytes);
    return bytes;
}

std::shared_ptr<const QuonLoadedCatalog>
QuonLocalizationStore::loadCatalog(std::string_view code, const std::vector<std::filesystem::path>& directories) const {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> templates;
    const std::string stem(code);
    // Lowest priority first, so that each later (higher-priority) directory overwrites entries.
    for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory) {
        // The compressed file is tried first; the break after the first decodable file means a
        // good "c.json.lzfse" hides "c.json", while one that fails to read, decompress or decode
        // lets "c.json" be tried.
        for (const bool compressed : {true, false}) {
            const auto file = *directory / (stem + (compressed ? ".json.lzfse" : ".json"));
            auto json = readDecodable(file, compressed);
            if (!json) continue;
            auto pack = QuonLocalizationPack::decodeCatalog(*json);
            if (!pack) continue;
            for (auto& [key, value] : pack->strings) {
                // Empty keys are skipped, so they never reach the catalogue.
                if (!key.empty()) strings[key] = std::move(value);
            }
            for (auto& [key, value] : pack->templates) {
                if (!key.empty()) templates[key] = std::move(value);
            }
            break;
        }
    }
    if (strings.empty() && templates.empty()) return emptyCatalog();
    return std::make_shared<const QuonLoadedCatalog>(QuonLoadedCatalog::build(strings, templates));
}

Result<void, QuonLocalizationError> QuonLocalizationStore::loadJSONPack(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    if (!bytes) {
        return fail(QuonLocalizationError{QuonLocalizationError::Kind::read, "cannot read " + file.string()});
    }
    // For "pack.json.LZFSE" the extension is ".LZFSE", which matches because the comparison
    // ignores ASCII case.
    if (text::equalsIgnoringCaseAscii(file.extension().string(), ".lzfse")) {
        auto decompressed = decompressor_->decompressLZFSE(*bytes);
        if (!decompressed) {
            return fail(QuonLocalizationError{QuonLocalizationError::Kind::decompression,
                                              "cannot decompress " + file.string()});
        }
        bytes = std::move(decompressed);
    }
    auto overrides = QuonLocalizationPack::decodeOverrides(*bytes);
    if (!overrides) {
        return fail(QuonLocalizationError{QuonLocalizationError::Kind::decoding,
                                          file.string() + " is not a string map or a language pack"});
    }
    // Built before locking, so lock_ covers only the swap; any earlier return leaves the previous
    // overrides untouched.
    QuonStringMap replacement(std::make_move_iterator(overrides->begin()), std::make_move_iterator(overrides->end()));
    MutexLock guard(lock_);
    customOverrides_ = std::move(replacement);
    return {};
}

void QuonLocalizationStore::clearCustomPack() {
    MutexLock guard(lock_);
    customOverrides_.clear();
}

void QuonLocalizationStore::reloadCatalogs() {
    MutexLock guard(lock_);
    // The generation bump stops a load that started before this call from caching catalogues read
    // from the outdated directory list.
    loadedCatalogs_.clear();
    ++cacheGeneration_;
}

} // namespace quon
