#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// Decompression of ".lzfse" catalogue and pack files. No LZFSE decoder is available on this
// platform, so the default implementation always reports failure: such a catalogue file is then
// skipped like any file that fails to decompress (the plain ".json" beside it is used), and an
// ".lzfse" override pack is refused with a decompression error.
class QuonCatalogDecompressor {
public:
    virtual ~QuonCatalogDecompressor() = default;
    // The decompressed bytes, or none when the data cannot be decompressed. Called from any thread.
    [[nodiscard]] virtual std::optional<std::string> decompressLZFSE(std::string_view compressed) const = 0;
};

class QuonUnavailableDecompressor final : public QuonCatalogDecompressor {
public:
    [[nodiscard]] std::optional<std::string> decompressLZFSE(std::string_view) const override { return std::nullopt; }
};

} // namespace quon
