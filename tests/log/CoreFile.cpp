/*
 * Maps a core file read-only and parses it in one pass: open maps the file, readHeader widens a
 * 32- or 64-bit ELF header into one Elf64_Ehdr, and readSegments widens each program header,
 * checks it against the file size and hands PT_NOTE segments to readNotes. Notes keep pointers
 * into the mapping, so the mapping lives until the destructor. Later calls answer from fSegments
 * and fNotes: note lookup, reads of process memory through PT_LOAD segments, and the NT_FILE list
 * of mapped files. They need a successful open first.
 */
#include "CoreFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Rounds up to the 4-byte padding of note fields: 5 gives 8, 8 stays 8.
uint64_t align4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

// Lets a caller record the reason and return false in one statement.
bool fail(std::string& error, const std::string& reason) {
    error = reason;
    return false;
}

// Compares the length with what is left after the offset instead of adding the two, so a huge
// offset plus length cannot wrap and pass: with size 100, offset 90 and length 20, 20 > 10 fails.
bool fits(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace

CoreFile::~CoreFile() {
    // fData stays null when open failed before mapping.
    if (fData != nullptr) munmap(fData, fSize);
}

bool CoreFile::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot open " + path);
    struct stat info;
    // A file shorter than the smallest ELF header is refused before mapping, so readHeader can
    // read e_ident and the 32-bit header without a further check.
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Elf32_Ehdr))) {
        ::close(fd);
        return fail(error, "file too short");
    }
    fSize = static_cast<size_t>(info.st_size);
    void* data = mmap(nullptr, fSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return fail(error, "mmap failed");
    fData = static_cast<unsigned char*>(data);
    // The order matters: readSegments takes the table's offset, count and entry size from the
    // header that readHeader fills.
    return readHeader(error) && readSegments(error);
}

// Copies the file's header into its 64-bit form.
bool CoreFile::readHeader(std::string& error) {
    if (memcmp(fData, ELFMAG, SELFMAG) != 0) return fail(error, "no ELF magic");
    if (fData[EI_CLASS] == ELFCLASS64) {
        // open checked only the 32-bit header size, so the larger 64-bit header needs its own
        // check.
        if (fSize < sizeof(Elf64_Ehdr)) return fail(error, "file too short");
        memcpy(&fHeader, fData, sizeof fHeader);
        // Entries are copied by struct size but stepped by e_phentsize; requiring equality keeps
        // each copy inside its own entry.
        if (fHeader.e_phentsize != sizeof(Elf64_Phdr)) return fail(error, "bad program header size");
    } else if (fData[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr h;
        memcpy(&h, fData, sizeof h);
        memcpy(fHeader.e_ident, h.e_ident, EI_NIDENT);
        fHeader.e_type = h.e_type;
        fHeader.e_machine = h.e_machine;
        fHeader.e_version = h.e_version;
        fHeader.e_entry = h.e_entry;
        fHeader.e_phoff = h.e_phoff;
        fHeader.e_shoff = h.e_shoff;
        fHeader.e_flags = h.e_flags;
        fHeader.e_ehsize = h.e_ehsize;
        fHeader.e_phentsize = h.e_phentsize;
        fHeader.e_phnum = h.e_phnum;
        if (h.e_phentsize != sizeof(Elf32_Phdr)) return fail(error, "bad program header size");
    } else {
        return fail(error, "unknown ELF class");
    }
    if (fHeader.e_type != ET_CORE) return fail(error, "not a core file");
    return true;
}

bool CoreFile::readSegments(std::string& error) {
    const Elf64_Ehdr& h = header();
    // The count and entry size are multiplied in 64 bits, so the product cannot overflow before
    // the whole table is checked against the file.
    if (!fits(h.e_phoff, uint64_t{h.e_phnum} * h.e_phentsize, fSize)) return fail(error, "headers beyond end");
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        const unsigned char* at = fData + h.e_phoff + i * h.e_phentsize;
        Elf64_Phdr segment;
        if (elfClass() == ELFCLASS64) {
            memcpy(&segment, at, sizeof segment);
        } else {
            Elf32_Phdr narrow;
            memcpy(&narrow, at, sizeof narrow);
            segment.p_type = narrow.p_type;
            segment.p_flags = narrow.p_flags;
            segment.p_offset = narrow.p_offset;
            segment.p_vaddr = narrow.p_vaddr;
            segment.p_paddr = narrow.p_paddr;
            segment.p_filesz = narrow.p_filesz;
            segment.p_memsz = narrow.p_memsz;
            segment.p_align = narrow.p_align;
        }
        // Only the part held in the file is checked; p_memsz may be larger.
        if (!fits(segment.p_offset, segment.p_filesz, fSize)) return fail(error, "segment beyond end");
        fSegments.push_back(segment);
        // A note segment is parsed as soon as it is seen, and a bad note makes open fail.
        if (segment.p_type == PT_NOTE && !readNotes(segment, error)) return false;
    }
    return true;
}

bool CoreFile::readNotes(const Elf64_Phdr& segment, std::string& error) {
    uint64_t at = segment.p_offset;
    // Cannot overflow: fits has already shown offset plus size is within the file.
    const uint64_t end = segment.p_offset + segment.p_filesz;
    while (at < end) {
        Elf64_Nhdr n;
        // The header is three 32-bit words; with namesz 5 the descriptor starts 12 + 8 bytes after
        // the header.
        if (end - at < sizeof n) return fail(error, "truncated note header");
        memcpy(&n, fData + at, sizeof n);
        uint64_t nameAt = at + sizeof n;
        uint64_t descAt = nameAt + align4(n.n_namesz);
        uint64_t next = descAt + align4(n.n_descsz);
        // A zero name size is refused because the name copy below subtracts one for the
        // terminating NUL.
        if (next > end || n.n_namesz == 0) return fail(error, "note beyond its segment");
        std::string name(reinterpret_cast<const char*>(fData + nameAt), n.n_namesz - 1);
        // The descriptor is not copied: it points into the mapping.
        fNotes.push_back(Note{n.n_type, name, fData + descAt, n.n_descsz});
        at = next;
    }
    return true;
}

uint64_t CoreFile::contentEnd() const {
    // Starts at the end of the program header table and moves out to the last file byte of any
    // segment.
    uint64_t end = fHeader.e_phoff + fSegments.size() * fHeader.e_phentsize;
    for (const Elf64_Phdr& s : fSegments)
        if (s.p_offset + s.p_filesz > end) end = s.p_offset + s.p_filesz;
    return end;
}

const CoreFile::Note* CoreFile::findNote(uint32_t type) const {
    for (const Note& note : fNotes)
        if (note.type == type) return &note;
    return nullptr;
}

// The first PT_LOAD whose memory range holds the address; the subtraction avoids computing vaddr
// plus memsz, which could overflow.
const Elf64_Phdr* CoreFile::loadCovering(uint64_t address) const {
    for (const Elf64_Phdr& s : fSegments)
        if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_memsz) return &s;
    return nullptr;
}

std::vector<unsigned char> CoreFile::memory(uint64_t address, size_t length) const {
    std::vector<unsigned char> bytes;
    bytes.reserve(length);
    // A read may span adjacent load segments; each pass copies what one segment holds in the file.
    while (bytes.size() < length) {
        const uint64_t at = address + bytes.size();
        const Elf64_Phdr* s = loadCovering(at);
        // An address outside every load, or inside memsz but past the bytes in the file, makes the
        // whole result empty rather than partial.
        if (s == nullptr || at - s->p_vaddr >= s->p_filesz) return {};
        const uint64_t available = s->p_filesz - (at - s->p_vaddr);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(available, length - bytes.size()));
        const unsigned char* from = fData + s->p_offset + (at - s->p_vaddr);
        bytes.insert(bytes.end(), from, from + n);
    }
    return bytes;
}

// One word of the dumped process, 4 or 8 bytes by wordSize, read in host byte order; memcpy allows
// unaligned note data.
uint64_t CoreFile::word(const unsigned char* at) const {
    if (wordSize() == 4) {
        uint32_t value;
        memcpy(&value, at, sizeof value);
        return value;
    }
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// NT_FILE: count and page size, (start, end, page offset) per file, then the
// names; every number one word of the process.
std::vector<CoreFile::FileMapping> CoreFile::fileMappings() const {
    std::vector<FileMapping> result;
    const Note* note = findNote(NT_FILE);
    const size_t w = wordSize();
    // Needs at least the count and page size words.
    if (note == nullptr || note->size < 2 * w) return result;
    const uint64_t count = word(note->desc);
    // The count is bounded by how many three-word entries fit after those two words, and the
    // division avoids overflowing count times 3w: a 64-byte note with 8-byte words allows (64 -
    // 16) / 24 = 2.
    if (count > (note->size - 2 * w) / (3 * w)) return result;
    const char* names = reinterpret_cast<const char*>(note->desc) + 2 * w + count * 3 * w;
    const char* namesEnd = reinterpret_cast<const char*>(note->desc) + note->size;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = note->desc + 2 * w + i * 3 * w;
        // Each name must end in a NUL before the note ends; one missing NUL empties the whole
        // result.
        const char* nul = static_cast<const char*>(memchr(names, '\0', static_cast<size_t>(namesEnd - names)));
        if (nul == nullptr) return {};
        result.push_back(FileMapping{word(entry), word(entry + w), word(entry + 2 * w), std::string(names, nul)});
        names = nul + 1;
    }
    return result;
}
