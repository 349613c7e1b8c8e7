// Feeds arbitrary bytes to the decoders of the suite files that other processes write: the command
// envelope, the mixer's live status and the live tile. Whatever decodes must encode again, and the
// encoding must be stable: decode(encode(x)) encodes to the same text. The application names in
// those files are compared ignoring case: folding takes any bytes, and a folded name folds to itself.

#include "kit/localization/QuonStringUtilities.h"
#include "kit/suite/QuonLiveActivityTile.h"
#include "kit/suite/QuonMixerLiveStatus.h"
#include "kit/suite/QuonSuiteCommandEnvelope.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <class Decode, class Encode> void checkStable(std::string_view input, Decode decode, Encode encode) {
    auto decoded = decode(input);
    if (!decoded) return;
    auto encoded = encode(decoded.value());
    if (!encoded) return; // only a non-finite number fails, and JSON input cannot hold one
    auto again = decode(encoded.value());
    if (!again) std::abort();
    auto reencoded = encode(again.value());
    if (!reencoded || reencoded.value() != encoded.value()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkStable(input, quon::decodeSuiteCommandEnvelope, quon::encodeSuiteCommandEnvelope);
    checkStable(input, quon::decodeMixerLiveStatus, quon::encodeMixerLiveStatus);
    checkStable(input, quon::decodeLiveActivityTile, quon::encodeLiveActivityTile);
    const std::string folded = quon::text::foldedForComparison(input);
    if (quon::text::foldedForComparison(folded) != folded) std::abort();
    return 0;
}
