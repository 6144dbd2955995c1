/*
 * Loads an Annex-B file into one byte buffer and indexes it in dependent stages: units are read,
 * the codec is decided, units are grouped into access units, the contents are checked, and only
 * then are the loop's key access units listed. The grouping stage also finds the loop start and
 * the first parameter sets. The accessors serve units by access unit and position.
 * nextKeyAccessUnit with setInForce lets a pusher jump to an IDR/IRAP picture together with the
 * parameter sets needed to decode from there.
 */
#include "VideoFile.h"

#include "AccessUnitSplitter.h"
#include "AnnexBReader.h"
#include "InputFile.h"
#include "VideoCodecDetector.h"

bool VideoFile::load(const std::string& path, VideoCodec forced, std::string& error) {
    *this = VideoFile();
    if (!readUnits(path, error)) return false;
    if (fUnits.empty()) {
        error = path + ": no NAL units found (not an Annex-B H.264/H.265 stream?)";
        return false;
    }
    if (!decideCodec(forced, error)) {
        error = path + ": " + error;
        return false;
    }
    indexAccessUnits();
    if (!checkContents(error)) {
        error = path + ": " + error;
        return false;
    }
    // Runs only after checkContents has confirmed an IRAP picture, so fLoopStart names a real one.
    indexKeyAccessUnits();
    return true;
}

bool VideoFile::readUnits(const std::string& path, std::string& error) {
    InputFile file;
    if (!file.open(path, kMaxFileSize, error)) return false;
    fBytes.reserve(file.size());
    AnnexBReader reader;
    ByteSpan unit;
    for (;;) {
        long got = file.read(reader.prepare(InputFile::kPieceSize), InputFile::kPieceSize, error);
        if (got < 0) return false;
        reader.commit(static_cast<size_t>(got));
        // Marking the end once the file yields zero bytes lets the reader release the last unit,
        // which has no start code after it. The inner loop drains every unit each piece completes.
        if (got == 0) reader.markEnd();
        while (reader.next(unit)) storeUnit(unit);
        if (got == 0) break;
    }
    fOversizedUnits = reader.oversizedUnits();
    return true;
}

void VideoFile::storeUnit(ByteSpan unit) {
    // Units are kept as offsets, not pointers, because fBytes may still grow and move. frameType
    // is filled in later by indexAccessUnits.
    fUnits.push_back({fBytes.size(), static_cast<uint32_t>(unit.size), 0});
    fBytes.insert(fBytes.end(), unit.data, unit.data + unit.size);
}

bool VideoFile::decideCodec(VideoCodec forced, std::string& error) {
    fCodec = forced;
    VideoCodecDetector detector;
    // A forced codec skips detection. Otherwise units are offered until the detector decides, and
    // conclude() gives its verdict from what it saw.
    for (size_t i = 0; fCodec == VideoCodec::Unknown && i < fUnits.size(); ++i) {
        fCodec = detector.offer(fBytes.data() + fUnits[i].offset, fUnits[i].size);
    }
    if (fCodec == VideoCodec::Unknown) fCodec = detector.conclude();
    if (fCodec == VideoCodec::Unknown) error = "cannot tell whether the video is H.264 or H.265 (use h265 if it is)";
    return fCodec != VideoCodec::Unknown;
}

// Groups the units into access units, marks key units and keeps the first
// parameter set of each kind for the description.
void VideoFile::indexAccessUnits() {
    AccessUnitSplitter splitter(fCodec);
    for (size_t i = 0; i < fUnits.size(); ++i) {
        const uint8_t* data = fBytes.data() + fUnits[i].offset;
        size_t size = fUnits[i].size;
        if (splitter.beginsAccessUnit(data, size)) fAccessUnits.push_back({i, 0});
        ++fAccessUnits.back().count;
        fUnits[i].frameType = isKeyUnit(fCodec, data, size) ? NERIVO_FRAME_KEY : 0;
        int type = nalUnitType(fCodec, data, size);
        // Only the first parameter set of each kind is kept for the description.
        if (!fParameterSets.has(parameterSetKind(fCodec, type))) fParameterSets.offer(fCodec, data, size);
        // The loop begins at the access unit holding the first IRAP unit; later IRAP units leave
        // fLoopStart unchanged.
        if (isIrapType(fCodec, type) && !fHasIrap) {
            fHasIrap = true;
            fLoopStart = fAccessUnits.size() - 1;
        }
    }
}

bool VideoFile::checkContents(std::string& error) {
    if (!fHasIrap) {
        error = std::string("no ") + (fCodec == VideoCodec::H264 ? "IDR" : "IRAP") + " picture to start at";
        return false;
    }
    if (!fParameterSets.complete(fCodec)) {
        error = fCodec == VideoCodec::H264 ? "no SPS and PPS (of at most 255 and 258 bytes)"
                                           : "no VPS, SPS and PPS (of at most 255, 255 and 258 bytes)";
        return false;
    }
    return true;
}

namespace {

bool isParameterSetType(VideoCodec codec, int type) { return parameterSetKind(codec, type) != ParameterSetKind::None; }

}  // namespace

bool VideoFile::hasUnit(size_t accessUnit, bool (*matches)(VideoCodec, int)) const {
    const AccessUnitRange& range = fAccessUnits[accessUnit];
    for (size_t i = range.first; i < range.first + range.count; ++i) {
        if (matches(fCodec, nalUnitType(fCodec, fBytes.data() + fUnits[i].offset, fUnits[i].size))) return true;
    }
    return false;
}

// The key access units of the loop; those without parameter sets of their
// own keep the ones in force before them.
void VideoFile::indexKeyAccessUnits() {
    // A key access unit that carries any parameter set of its own gets an empty setsInForce list.
    for (size_t au = fLoopStart; au < fAccessUnits.size(); ++au) {
        if (!hasUnit(au, isIrapType)) continue;
        KeyAccessUnit key{au, {}};
        if (!hasUnit(au, isParameterSetType)) key.setsInForce = setsBefore(au);
        fKeyAccessUnits.push_back(std::move(key));
    }
}

// The last VPS (H.265), SPS and PPS before the access unit, in that order.
std::vector<size_t> VideoFile::setsBefore(size_t accessUnit) const {
    const ParameterSetKind kinds[] = {ParameterSetKind::Vps, ParameterSetKind::Sps, ParameterSetKind::Pps};
    std::vector<size_t> sets;
    for (ParameterSetKind kind : kinds) {
        // Scans backward from just before the access unit, so the nearest earlier set of each kind
        // wins, even one before fLoopStart. A kind never found is left out, so the list can have
        // fewer than three entries. i-- > 0 stops after index 0.
        for (size_t i = fAccessUnits[accessUnit].first; i-- > 0;) {
            const uint8_t* data = fBytes.data() + fUnits[i].offset;
            if (parameterSetKind(fCodec, nalUnitType(fCodec, data, fUnits[i].size)) == kind) {
                sets.push_back(i);
                break;
            }
        }
    }
    return sets;
}

// Linear scan of the keys in file order. With keys at 3, 50 and 97, from 51 gives 97 and from 98
// wraps to fLoopStart.
size_t VideoFile::nextKeyAccessUnit(size_t from) const {
    for (const KeyAccessUnit& key : fKeyAccessUnits) {
        if (key.accessUnit >= from) return key.accessUnit;
    }
    return fLoopStart;
}

const VideoFile::KeyAccessUnit* VideoFile::findKey(size_t accessUnit) const {
    for (const KeyAccessUnit& key : fKeyAccessUnits) {
        if (key.accessUnit == accessUnit) return &key;
    }
    return nullptr;
}

size_t VideoFile::setsInForceCount(size_t keyAccessUnit) const {
    const KeyAccessUnit* key = findKey(keyAccessUnit);
    return key ? key->setsInForce.size() : 0;
}

ByteSpan VideoFile::setInForce(size_t keyAccessUnit, size_t index) const {
    // The caller must pass a key access unit and an index below setsInForceCount, since findKey
    // returns null for any other access unit.
    const StoredUnit& stored = fUnits[findKey(keyAccessUnit)->setsInForce[index]];
    return ByteSpan{fBytes.data() + stored.offset, stored.size};
}

ByteSpan VideoFile::unit(size_t accessUnit, size_t index) const {
    // index counts from the access unit's first unit and must be below unitCount.
    const StoredUnit& stored = fUnits[fAccessUnits[accessUnit].first + index];
    return ByteSpan{fBytes.data() + stored.offset, stored.size};
}

uint32_t VideoFile::frameType(size_t accessUnit, size_t index) const {
    return fUnits[fAccessUnits[accessUnit].first + index].frameType;
}
