// A read-only view of an ELF core file (ELF64, or ELF32 from a 32-bit
// build), bounds-checked, for the tests' checks of what the crash-dump filter
// wrote. Headers and segments are shown in their 64-bit form either way.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CoreFile {
public:
    struct Note {
        uint32_t type;
        std::string name;
        const unsigned char* desc;
        size_t size;
    };
    struct FileMapping {
        uint64_t start;
        uint64_t end;
        uint64_t pageOffset;
        std::string path;
    };

    CoreFile() = default;
    ~CoreFile();
    CoreFile(const CoreFile&) = delete;
    CoreFile& operator=(const CoreFile&) = delete;

    // Maps and checks the file; on failure returns false with a reason.
    bool open(const std::string& path, std::string& error);

    const Elf64_Ehdr& header() const { return fHeader; }
    // ELFCLASS32 or ELFCLASS64.
    unsigned char elfClass() const { return fHeader.e_ident[EI_CLASS]; }
    const std::vector<Elf64_Phdr>& segments() const { return fSegments; }
    const std::vector<Note>& notes() const { return fNotes; }
    size_t size() const { return fSize; }
    // The end of the last segment's bytes in the file.
    uint64_t contentEnd() const;

    const Note* findNote(uint32_t type) const;
    const Elf64_Phdr* loadCovering(uint64_t address) const;
    // The dumped bytes of [address, address + length), which may span
    // adjacent segments; empty when some byte is not in the file.
    std::vector<unsigned char> memory(uint64_t address, size_t length) const;
    // The entries of the NT_FILE note (empty when it is missing or malformed).
    std::vector<FileMapping> fileMappings() const;

private:
    bool readHeader(std::string& error);
    bool readSegments(std::string& error);
    // The size of a word in the notes (the process's long): 4 or 8.
    size_t wordSize() const { return elfClass() == ELFCLASS32 ? 4 : 8; }
    uint64_t word(const unsigned char* at) const;
    bool readNotes(const Elf64_Phdr& segment, std::string& error);

    unsigned char* fData = nullptr;
    size_t fSize = 0;
    Elf64_Ehdr fHeader{};
    std::vector<Elf64_Phdr> fSegments;
    std::vector<Note> fNotes;
};
