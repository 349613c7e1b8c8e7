#pragma once

#include "kit/localization/QuonCatalogDecompressor.h"
#include "kit/localization/QuonLanguage.h"
#include "kit/localization/QuonLoadedCatalog.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quon {

struct QuonLocalizationError {
    enum class Kind { read, decompression, decoding };
    Kind kind = Kind::read;
    std::string message;

    bool operator==(const QuonLocalizationError&) const = default;
};

// Where translation catalogues live. On Linux:
// - suiteDirectory: the suite's shared catalogues, "Application Support"/Quonlabs/Localizations,
//   i.e. $XDG_DATA_HOME/Quonlabs/Localizations (default ~/.local/share/Quonlabs/Localizations);
// - customPackDirectory: catalogues the user installs, suiteDirectory/Custom;
// - bundleDirectory: the catalogues installed with the program, <prefix>/share/quonmixer/Localizations
//   where <prefix> is the parent of the running executable's folder (/usr/bin/quonmixer →
//   /usr/share/quonmixer/Localizations). Absent when the executable's path is unknown.
// The build tree's own resource folder is never searched: end users do not have it.
struct QuonCatalogLocations {
    std::filesystem::path suiteDirectory;
    std::filesystem::path customPackDirectory;
    std::optional<std::filesystem::path> bundleDirectory;

    static QuonCatalogLocations standard();
};

// The kit's text lookup service: user overrides, then the English/Turkish pair, then translation
// catalogues loaded from disk on first use and cached per language.
//
// Catalogue search order for a language code c (earlier directories win, entry by entry):
//   1. the extra search directories, the most recently registered first;
//   2. the custom pack directory;  3. the bundle directory;  4. the suite directory.
// In each directory "c.json.lzfse" is tried before "c.json"; the first file that can be read,
// decompressed and decoded (see QuonLocalizationPack::decodeCatalog) is that directory's
// contribution. Missing, unreadable or undecodable files are skipped silently.
//
// Thread safety: every member may be called from any thread. `lock_` guards the overrides, the
// catalogue cache, the directory list and the cache generation; files are read and catalogues
// built outside it, and no callback runs under it.
class QuonLocalizationStore {
public:
    explicit QuonLocalizationStore(
        std::vector<std::filesystem::path> searchDirectories = {},
        QuonCatalogLocations locations = QuonCatalogLocations::standard(),
        std::shared_ptr<const QuonCatalogDecompressor> decompressor = std::make_shared<QuonUnavailableDecompressor>());
    QuonLocalizationStore(const QuonLocalizationStore&) = delete;
    QuonLocalizationStore& operator=(const QuonLocalizationStore&) = delete;

    // The process-wide store behind quonText, created on first use with the standard locations.
    static QuonLocalizationStore& shared();

    // The text for `language`:
    //   1. the override pack's value for `key` (when given), else for `en` (empty values never count);
    //   2. en → `en`;  tr → `tr`, or `en` when `tr` is empty;
    //   3. the language's catalogue, then its fallbackParent's catalogue;
    //   4. `en`.
    [[nodiscard]] std::string resolve(std::string_view key, std::string_view en, std::string_view tr,
                                      QuonLanguage language);
    [[nodiscard]] std::string string(std::string_view key, std::string_view en, std::string_view tr,
                                     QuonLanguage language) {
        return resolve(key, en, tr, language);
    }

    // Loads the language's catalogue now (English and Turkish have none).
    void preloadIfNeeded(QuonLanguage language);
    // The language's catalogue, loading it on first use; an empty catalogue when no file has any
    // entry.
    [[nodiscard]] std::shared_ptr<const QuonLoadedCatalog> catalog(QuonLanguage language);

    // Puts `directory` at the front of the extra search directories (unless already listed) and
    // empties the catalogue cache either way.
    void registerSearchDirectory(const std::filesystem::path& directory);
    [[nodiscard]] std::vector<std::filesystem::path> extraSearchDirectories() const;
    // Every directory searched, in priority order (highest first).
    [[nodiscard]] std::vector<std::filesystem::path> candidateDirectories() const;

    // Replaces the override pack with the file's strings (a flat map, else a pack's "strings";
    // ".lzfse" files, any letter case, are decompressed first). On failure the previous overrides
    // stay in place and the error says whether reading, decompressing or decoding failed.
    Result<void, QuonLocalizationError> loadJSONPack(const std::filesystem::path& file);
    void clearCustomPack();
    // Forgets every loaded catalogue; the next lookup reads the files again.
    void reloadCatalogs();

    [[nodiscard]] const QuonCatalogLocations& locations() const { return locations_; }
    static std::filesystem::path sharedSuiteLocalizationsDirectory();
    static std::filesystem::path customLanguagePacksDirectory();

private:
    std::shared_ptr<const QuonLoadedCatalog> loadCatalog(std::string_view code,
                                                         const std::vector<std::filesystem::path>& directories) const;
    std::optional<std::string> readDecodable(const std::filesystem::path& file, bool compressed) const;

    const QuonCatalogLocations locations_;
    const std::shared_ptr<const QuonCatalogDecompressor> decompressor_;

    mutable Mutex lock_;
    QuonStringMap customOverrides_ GUARDED_BY(lock_);
    std::unordered_map<QuonLanguage, std::shared_ptr<const QuonLoadedCatalog>> loadedCatalogs_ GUARDED_BY(lock_);
    std::vector<std::filesystem::path> extraSearchDirectories_ GUARDED_BY(lock_); // oldest first
    // Bumped whenever the cache is emptied, so that a load that started before is not stored.
    std::uint64_t cacheGeneration_ GUARDED_BY(lock_) = 0;
};

} // namespace quon
