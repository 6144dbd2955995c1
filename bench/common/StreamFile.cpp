/*
 * Loads an H.264 file through VideoFile and turns each access unit from the loop start on into an
 * AccessUnit. Its spans point either into the file's bytes or, for slices cut into pieces, into
 * the unit's own pieces vector. That vector is reserved to its final size before anything is
 * appended, so no reallocation can move bytes that a span points at. nextKeyPosition translates
 * loop positions, which grow without bound, into file indices and back.
 */
#include "StreamFile.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

bool isSlice(ByteSpan unit) {
    int type = unit.data[0] & 0x1F;
    return type >= 1 && type <= 5;
}

// How many pieces a unit is cut into: each keeps at least one byte of payload.
size_t pieceCount(ByteSpan unit, unsigned slices) {
    // Example: a 4-byte slice (3 bytes of payload) with slices 5 gives 3 pieces; units that are
    // not slices stay whole.
    if (slices <= 1 || unit.size < 2 || !isSlice(unit)) return 1;
    return unit.size - 1 < slices ? unit.size - 1 : slices;
}

void addUnit(AccessUnit& au, ByteSpan unit, uint32_t frameType) {
    au.units.push_back(unit);
    au.frameTypes.push_back(frameType);
    au.annexB.insert(au.annexB.end(), kStartCode, kStartCode + 4);
    au.annexB.insert(au.annexB.end(), unit.data, unit.data + unit.size);
}

// The payload after the NAL header in `count` shares of equal size (the
// first ones one byte larger when it does not divide), each behind the header.
void addPieces(AccessUnit& au, ByteSpan unit, uint32_t frameType, size_t count) {
    size_t payload = unit.size - 1;
    size_t offset = 1;
    for (size_t k = 0; k < count; ++k) {
        // Example: 10 payload bytes in 3 pieces give shares 4, 3, 3, so the pieces are 5, 4 and 4
        // bytes with their header.
        size_t share = payload / count + (k < payload % count ? 1 : 0);
        size_t at = au.pieces.size();
        au.pieces.push_back(unit.data[0]);
        au.pieces.insert(au.pieces.end(), unit.data + offset, unit.data + offset + share);
        offset += share;
        // The span is built from an offset after the append, and it stays valid because the
        // reserve in buildAccessUnit keeps pieces from reallocating.
        addUnit(au, ByteSpan{au.pieces.data() + at, share + 1}, frameType);
    }
}

AccessUnit buildAccessUnit(const VideoFile& file, size_t index, unsigned slices) {
    AccessUnit au;
    // Room for every piece first: the spans point into it.
    size_t pieceBytes = 0;
    for (size_t i = 0; i < file.unitCount(index); ++i) {
        ByteSpan unit = file.unit(index, i);
        size_t count = pieceCount(unit, slices);
        // A cut unit needs its payload (size - 1) plus one header byte per piece.
        if (count > 1) pieceBytes += unit.size + count - 1;
    }
    au.pieces.reserve(pieceBytes);
    for (size_t i = 0; i < file.unitCount(index); ++i) {
        ByteSpan unit = file.unit(index, i);
        size_t count = pieceCount(unit, slices);
        if (count > 1) addPieces(au, unit, file.frameType(index, i), count);
        else addUnit(au, unit, file.frameType(index, i));
    }
    return au;
}

}  // namespace

bool StreamFile::load(const std::string& path, std::string& error, unsigned slices) {
    if (!fFile.load(path, VideoCodec::H264, error)) return false;
    // Moving an access unit keeps its pieces where they are.
    for (size_t i = fFile.loopStart(); i < fFile.accessUnitCount(); ++i)
        fAccessUnits.push_back(buildAccessUnit(fFile, i, slices));
    if (fAccessUnits.empty()) {
        error = path + ": no access units";
        return false;
    }
    MEDIA_DESC_T desc = description();
    // The parameter sets are copied into members, so that fSps and fPps point into storage this
    // object owns.
    fSpsBytes.assign(desc.sps, desc.sps + desc.sps_length);
    fPpsBytes.assign(desc.pps, desc.pps + desc.pps_length);
    fSps = ByteSpan{fSpsBytes.data(), fSpsBytes.size()};
    fPps = ByteSpan{fPpsBytes.data(), fPpsBytes.size()};
    return true;
}

MEDIA_DESC_T StreamFile::description() const {
    MEDIA_DESC_T desc{};
    desc.video_codec = NERIVO_CODEC_H264;
    fFile.parameterSets().fillDescription(desc);
    return desc;
}

double StreamFile::meanAccessUnitBytes() const {
    double total = 0;
    for (const AccessUnit& au : fAccessUnits)
        for (const ByteSpan& unit : au.units) total += static_cast<double>(unit.size);
    // Start codes are not counted. A successful load leaves at least one access unit, so the
    // divisor is not zero.
    return total / static_cast<double>(fAccessUnits.size());
}

uint64_t StreamFile::nextKeyPosition(uint64_t index) const {
    size_t count = fFile.accessUnitCount();
    size_t from = fFile.loopStart() + static_cast<size_t>(index % fAccessUnits.size());
    size_t key = fFile.nextKeyAccessUnit(from);
    // A key before `from` means the search went round the loop. Example: with loop start 2, 10
    // units in the file and index 13, from is 2+5 = 7. A key at 3 is then (10-7)+(3-2) = 4 ahead,
    // giving position 17, which at() maps back to file index 3.
    size_t ahead = key >= from ? key - from : count - from + (key - fFile.loopStart());
    return index + ahead;
}
