// The filter called directly in the test process: what the core file holds.
#include "log/CrashDumpFilter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "CoreFile.h"
#include "DumpTestSupport.h"

namespace {

// Global, so it is dumped with the data segment; both memory tests refill it with their own seed
// before dumping and then compare the core's copy with the live array.
unsigned char gMarker[3 * 4096 + 17];  // spans pages of the data segment

// The address as the core file states it. (A pointer cast straight to a wider
// integer is sign-extended by gcc: 0xf7000000 would become 0xfffffffff7000000.)
uint64_t addressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Byte i is (i * 131 + seed) >> 3, cut to 8 bits; with seed 7 the first bytes are 0, 17 (138 >> 3)
// and 33 (269 >> 3), so the data differs from zero-filled pages and from a run with another seed.
void fillPattern(unsigned char* data, size_t length, unsigned seed) {
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
}

// Reads in binary mode; a file that cannot be opened yields an empty string, which then fails the
// comparison instead of throwing.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CrashDumpFilterTest : public ::testing::Test {
protected:
    // An empty path stops the test here, before any dump is written.
    void SetUp() override { ASSERT_FALSE(fDir.path().empty()); }

    // Calls the filter in fDir and opens the one dump it wrote.
    void dump(int signo, siginfo_t* info, void* context) {
        // before and after bracket the call, so the time in the dump's name must fall in [before,
        // after]; the name has whole seconds, and so do both bounds.
        time_t before = time(nullptr);
        {
            // The filter writes its dump in the current directory, so this scope points it at fDir
            // and ends before the file is looked for.
            CurrentDirectory inDir(fDir.path());
            ASSERT_EQ(CrashDumpFilter(signo, info, context), 1);
        }
        time_t after = time(nullptr);
        std::vector<std::string> names = fDir.dumpNames();
        // Exactly one name: a second file would mean more than one dump was written.
        ASSERT_EQ(names.size(), 1u);
        time_t when = 0;
        ASSERT_TRUE(dumpNameTime(names[0], when)) << names[0];
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
        std::string error;
        // A failed open stops the test with the reason, so no later check reads an unopened fCore.
        ASSERT_TRUE(fCore.open(fDir.path() + "/" + names[0], error)) << error;
    }

    // Yields the register-status note that findNote returns, or all zeros when that note is
    // missing or its size differs, so later checks fail on the fields instead of copying past the
    // note.
    elf_prstatus status() const {
        elf_prstatus result;
        memset(&result, 0, sizeof result);
        const CoreFile::Note* note = fCore.findNote(NT_PRSTATUS);
        if (note != nullptr && note->size == sizeof result) memcpy(&result, note->desc, sizeof result);
        return result;
    }

    TempDir fDir;
    CoreFile fCore;
};

TEST_F(CrashDumpFilterTest, CoreHeaderAndNotesDescribeThisProcess) {
    ASSERT_NO_FATAL_FAILURE(dump(SIGSEGV, nullptr, nullptr));
    const Elf64_Ehdr& h = fCore.header();
#if defined(__x86_64__)
    EXPECT_EQ(h.e_machine, EM_X86_64);
#elif defined(__i386__)
    EXPECT_EQ(h.e_machine, EM_386);
#elif defined(__aarch64__)
    EXPECT_EQ(h.e_machine, EM_AARCH64);
#elif defined(__arm__)
    EXPECT_EQ(h.e_machine, EM_ARM);
#endif
    // A 32-bit process gets an ELF32 core, as the kernel would write it.
    EXPECT_EQ(fCore.elfClass(), sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
    EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
    ASSERT_FALSE(fCore.segments().empty());
    // The note segment must come first in the program header table.
    EXPECT_EQ(fCore.segments()[0].p_type, static_cast<uint32_t>(PT_NOTE));
    // The file must end exactly where its last segment's bytes end, with nothing after them.
    EXPECT_EQ(fCore.size(), fCore.contentEnd());

    // The crashing thread comes first: gdb makes it the current thread.
    ASSERT_FALSE(fCore.notes().empty());
    EXPECT_EQ(fCore.notes()[0].type, static_cast<uint32_t>(NT_PRSTATUS));
    for (const CoreFile::Note& note : fCore.notes()) EXPECT_EQ(note.name, "CORE");
    elf_prstatus thread = status();
    // The filter runs on the calling thread, so that thread's id must be recorded.
    EXPECT_EQ(thread.pr_pid, static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_EQ(thread.pr_cursig, SIGSEGV);
    EXPECT_EQ(thread.pr_info.si_signo, SIGSEGV);

    const CoreFile::Note* process = fCore.findNote(NT_PRPSINFO);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(process->size, sizeof(elf_prpsinfo));
    elf_prpsinfo info;
    memcpy(&info, process->desc, sizeof info);
    EXPECT_EQ(info.pr_pid, getpid());
    // pr_fname is fixed-size and need not hold a terminator, hence strnlen; /proc/self/comm ends
    // in a newline, which is appended before comparing.
    EXPECT_EQ(std::string(info.pr_fname, strnlen(info.pr_fname, sizeof info.pr_fname)) + "\n",
              readWholeFile("/proc/self/comm"));

    const CoreFile::Note* auxv = fCore.findNote(NT_AUXV);
    ASSERT_NE(auxv, nullptr);
    // The auxiliary vector must be copied byte for byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(auxv->desc), auxv->size), readWholeFile("/proc/self/auxv"));

    const CoreFile::Note* signal = fCore.findNote(NT_SIGINFO);
    ASSERT_NE(signal, nullptr);
    // The size is checked before memcpy so the copy never reads past the note's bytes.
    ASSERT_EQ(signal->size, sizeof(siginfo_t));
    siginfo_t recorded;
    memcpy(&recorded, signal->desc, sizeof recorded);
    EXPECT_EQ(recorded.si_signo, SIGSEGV);
}

// gdb finds the executable and the shared libraries through NT_FILE.
TEST_F(CrashDumpFilterTest, FileNoteListsTheLoadedFiles) {
    // Null info and context: the filter must still write a full set of notes.
    ASSERT_NO_FATAL_FAILURE(dump(SIGBUS, nullptr, nullptr));
    char exe[4096];
    // readlink does not terminate the text, so n is used as the length; one byte is kept free of
    // the buffer.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string exePath(exe, static_cast<size_t>(n));
    // A function of this executable; its address must fall in a mapping listed under the exact
    // path readlink gave.
    const uint64_t code = addressOf(reinterpret_cast<const void*>(&fillPattern));

    bool exeCoversCode = false;
    bool libcListed = false;
    for (const CoreFile::FileMapping& m : fCore.fileMappings()) {
        EXPECT_LT(m.start, m.end) << m.path;
        EXPECT_EQ(m.path.front(), '/') << m.path;
        if (m.path == exePath && code >= m.start && code < m.end) exeCoversCode = true;
        // A substring match, so any versioned name such as libc.so.6 counts.
        if (m.path.find("/libc.so") != std::string::npos) libcListed = true;
    }
    EXPECT_TRUE(exeCoversCode);
    EXPECT_TRUE(libcListed);
}

// One general register: its name, where the interrupted context holds it
// and which entry of the core's register set (elf_gregset_t) it must fill.
struct RegisterSlot {
    const char* name;
    void (*set)(ucontext_t& context, elf_greg_t value);
    size_t index;
};
// Stringizes the field, stores the value into uc_mcontext.where, and takes the entry as the
// field's offset in user_regs_struct divided by the word size, i.e. its place in pr_reg; on
// x86-64, rbp at offset 32 gives entry 4.
#define SLOT(field, where) \
    {#field, [](ucontext_t& c, elf_greg_t v) { c.uc_mcontext.where = v; }, \
     offsetof(user_regs_struct, field) / sizeof(elf_greg_t)}
#if defined(__x86_64__)
#define GREG(field, greg) SLOT(field, gregs[greg])
// Only the entries listed here are compared; the rest of pr_reg goes unchecked, apart from cs
// below.
const RegisterSlot kRegisterSlots[] = {
    GREG(r15, REG_R15), GREG(r14, REG_R14), GREG(r13, REG_R13), GREG(r12, REG_R12), GREG(rbp, REG_RBP),
    GREG(rbx, REG_RBX), GREG(r11, REG_R11), GREG(r10, REG_R10), GREG(r9, REG_R9),   GREG(r8, REG_R8),
    GREG(rax, REG_RAX), GREG(rcx, REG_RCX), GREG(rdx, REG_RDX), GREG(rsi, REG_RSI), GREG(rdi, REG_RDI),
    GREG(rip, REG_RIP), GREG(eflags, REG_EFL), GREG(rsp, REG_RSP),
};
#elif defined(__i386__)
#define GREG(field, greg) SLOT(field, gregs[greg])
const RegisterSlot kRegisterSlots[] = {
    GREG(ebx, REG_EBX), GREG(ecx, REG_ECX), GREG(edx, REG_EDX), GREG(esi, REG_ESI), GREG(edi, REG_EDI),
    GREG(ebp, REG_EBP), GREG(eax, REG_EAX), GREG(xds, REG_DS),  GREG(xes, REG_ES),  GREG(xfs, REG_FS),
    GREG(xgs, REG_GS),  GREG(eip, REG_EIP), GREG(xcs, REG_CS),  GREG(eflags, REG_EFL), GREG(esp, REG_ESP),
    GREG(xss, REG_SS),
};
#elif defined(__aarch64__)
// The field name and the context member have the same spelling, so one argument serves both.
#define XREG(n) SLOT(regs[n], regs[n])
const RegisterSlot kRegisterSlots[] = {
    XREG(0),  XREG(1),  XREG(2),  XREG(3),  XREG(4),  XREG(5),  XREG(6),  XREG(7),  XREG(8),  XREG(9),  XREG(10),
    XREG(11), XREG(12), XREG(13), XREG(14), XREG(15), XREG(16), XREG(17), XREG(18), XREG(19), XREG(20), XREG(21),
    XREG(22), XREG(23), XREG(24), XREG(25), XREG(26), XREG(27), XREG(28), XREG(29), XREG(30), SLOT(sp, sp),
    SLOT(pc, pc),     SLOT(pstate, pstate),
};
#elif defined(__arm__)
// r0..r15 and cpsr, in the order of the register set (no user_regs_struct).
#define AREG(field, n) {#field, [](ucontext_t& c, elf_greg_t v) { c.uc_mcontext.field = v; }, n}
// Entries are given by number, 0 to 16, in the order of the register set.
const RegisterSlot kRegisterSlots[] = {
    AREG(arm_r0, 0),  AREG(arm_r1, 1),   AREG(arm_r2, 2),   AREG(arm_r3, 3),  AREG(arm_r4, 4),  AREG(arm_r5, 5),
    AREG(arm_r6, 6),  AREG(arm_r7, 7),   AREG(arm_r8, 8),   AREG(arm_r9, 9),  AREG(arm_r10, 10), AREG(arm_fp, 11),
    AREG(arm_ip, 12), AREG(arm_sp, 13),  AREG(arm_lr, 14),  AREG(arm_pc, 15), AREG(arm_cpsr, 16),
};
#endif

// Each entry gets its own value with a high part set, so a value stored in the wrong entry or cut
// short shows; on 64-bit, entry 4 gives 0x1111000000 + 4 * 0x101 + 1 = 0x1111000405, on 32-bit,
// entry 16 gives 0x11110000 + 0x1011 = 0x11111011.
elf_greg_t distinctValue(const RegisterSlot& slot) {
    return static_cast<elf_greg_t>(sizeof(elf_greg_t) == 8 ? 0x1111000000 : 0x11110000) +
           static_cast<elf_greg_t>(slot.index * 0x101 + 1);
}

TEST_F(CrashDumpFilterTest, RegistersComeFromTheInterruptedContext) {
    ucontext_t context;
    // Every field the table does not set stays zero, including the pointer to floating-point
    // state.
    memset(&context, 0, sizeof context);
    for (const RegisterSlot& slot : kRegisterSlots) slot.set(context, distinctValue(slot));
#if defined(__x86_64__)
    // cs is not in the table because the context holds it together with other selectors in one
    // entry; this value sets only its low bits, read back as r.cs after the dump.
    context.uc_mcontext.gregs[REG_CSGSFS] = 0x33;
#endif
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;

    // Passing info and context makes the call look like one from a signal handler.
    ASSERT_NO_FATAL_FAILURE(dump(SIGSEGV, &info, &context));
    elf_prstatus thread = status();
    for (const RegisterSlot& slot : kRegisterSlots) EXPECT_EQ(thread.pr_reg[slot.index], distinctValue(slot)) << slot.name;
#if defined(__x86_64__)
    user_regs_struct r;
    // Viewing pr_reg as user_regs_struct reaches cs by its field name.
    memcpy(&r, &thread.pr_reg, sizeof r);
    EXPECT_EQ(r.cs, 0x33u);
#endif
    // si_code must travel from the passed siginfo into the status note.
    EXPECT_EQ(thread.pr_info.si_code, SEGV_MAPERR);
    EXPECT_EQ(fCore.findNote(NT_FPREGSET), nullptr);  // the context had none
}

TEST_F(CrashDumpFilterTest, MemoryIsDumpedAtItsAddresses) {
    fillPattern(gMarker, sizeof gMarker, 7);
    std::vector<unsigned char> heap(1 << 20);
    fillPattern(heap.data(), heap.size(), 11);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Never written, so its pages hold nothing yet; the dump must still cover them and read as
    // zeros.
    void* untouched = mmap(nullptr, 64 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(untouched, MAP_FAILED);

    ASSERT_NO_FATAL_FAILURE(dump(SIGFPE, nullptr, nullptr));
    struct Region {
        const char* what;
        const void* address;
        size_t length;
    };
    // The expected contents of the untouched mapping; the loop reads the dump at the mapping's
    // address but compares with this buffer.
    const std::vector<unsigned char> zeros(64 * page, 0);
    // The code entry checks the first 64 bytes of fillPattern's machine code.
    const Region regions[] = {
        {"static data", gMarker, sizeof gMarker},
        {"heap", heap.data(), heap.size()},
        {"code", reinterpret_cast<const void*>(&fillPattern), 64},
        {"untouched pages", zeros.data(), zeros.size()},
    };
    for (const Region& region : regions) {
        const void* address = region.address == zeros.data() ? untouched : region.address;
        // memory() returns fewer bytes when any byte is missing from the file, so the size check
        // comes before memcmp.
        const std::vector<unsigned char> dumped = fCore.memory(addressOf(address), region.length);
        ASSERT_EQ(dumped.size(), region.length) << region.what;
        EXPECT_EQ(memcmp(dumped.data(), region.address, region.length), 0) << region.what;
    }
    // Called outside a handler, the filter records its caller's registers.
    EXPECT_NE(fCore.findNote(NT_FPREGSET), nullptr);
    EXPECT_EQ(fCore.size(), fCore.contentEnd());
    munmap(untouched, 64 * page);
}

// The text before '-' on the [vvar] line of /proc/self/maps, the mapping's start in hex, or an
// empty string when the process has no such mapping.
std::string vvarStart() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("[vvar]") != std::string::npos) return line.substr(0, line.find('-'));
    return "";
}

// Pages that cannot be read, or must not be, never crash the dump.
TEST_F(CrashDumpFilterTest, UnreadableAndExcludedMemory) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* inaccessible = mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* excluded = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(inaccessible, MAP_FAILED);
    ASSERT_NE(excluded, MAP_FAILED);
    memset(excluded, 0xAB, 2 * page);
    // MADV_DONTDUMP marks these pages as excluded from dumps; they are filled so that a copy, if
    // one were written, would not read as zeros.
    ASSERT_EQ(madvise(excluded, 2 * page, MADV_DONTDUMP), 0);
    // Three pages over a one-page file: reading the last two raises SIGBUS.
    const std::string filePath = fDir.path() + "/one_page";
    int fd = open(filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> content(page, 0x5A);
    ASSERT_EQ(write(fd, content.data(), page), static_cast<ssize_t>(page));
    // The file keeps its one page of 0x5A; the mapping stays valid after close.
    void* pastEnd = mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(pastEnd, MAP_FAILED);

    ASSERT_NO_FATAL_FAILURE(dump(SIGSEGV, nullptr, nullptr));
    // No load segment may cover a PROT_NONE page or an excluded one.
    EXPECT_EQ(fCore.loadCovering(addressOf(inaccessible)), nullptr);
    EXPECT_EQ(fCore.loadCovering(addressOf(excluded)), nullptr);
    // All three pages must still be in the dump: the first with the file's bytes, the two past the
    // end of the file as zeros.
    const std::vector<unsigned char> dumped = fCore.memory(addressOf(pastEnd), 3 * page);
    ASSERT_EQ(dumped.size(), 3 * page);
    EXPECT_EQ(memcmp(dumped.data(), content.data(), page), 0);
    EXPECT_TRUE(std::all_of(dumped.begin() + page, dumped.end(), [](unsigned char c) { return c == 0; }));
    std::string vvar = vvarStart();
    if (!vvar.empty()) {
        // The vvar mapping must be left out when it exists; it is skipped when /proc/self/maps
        // lists none.
        EXPECT_EQ(fCore.loadCovering(std::stoull(vvar, nullptr, 16)), nullptr);
    }

    munmap(inaccessible, 2 * page);
    munmap(excluded, 2 * page);
    munmap(pastEnd, 3 * page);
}

// A file of the dump's name is replaced, not extended: the stale files are
// large and begin with text, the dump must end where its content ends.
TEST_F(CrashDumpFilterTest, ReplacesAFileOfTheSameName) {
    const time_t now = time(nullptr);
    for (int ahead = 0; ahead < 10; ++ahead) {
        time_t when = now + ahead;
        struct tm local;
        localtime_r(&when, &local);
        char name[64];
        // One name for each of the next ten seconds, in the form the filter's names take, so
        // whichever second it names its dump after is already taken.
        strftime(name, sizeof name, "libTalvex_%Y%m%d %H%M%S.dmp", &local);
        int fd = open((fDir.path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "STALE", 5), 5);
        // Each stale file grows to 1 GiB, mostly a hole, past any dump's size.
        ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
        close(fd);
    }
    {
        CurrentDirectory inDir(fDir.path());
        ASSERT_EQ(CrashDumpFilter(SIGILL, nullptr, nullptr), 1);
    }
    int cores = 0;
    for (const std::string& name : fDir.dumpNames()) {
        CoreFile core;
        std::string error;
        // Stale files begin with text and fail to open as cores, so they are skipped.
        if (!core.open(fDir.path() + "/" + name, error)) continue;
        ++cores;
        EXPECT_EQ(core.size(), core.contentEnd()) << name;
    }
    EXPECT_EQ(cores, 1);
    // Still ten names: the dump took the place of one stale file.
    EXPECT_EQ(fDir.dumpNames().size(), 10u);  // written over one of the stale files
}

// Two threads dumping at once take turns: every file is a whole, valid core.
TEST_F(CrashDumpFilterTest, ConcurrentDumpsTakeTurns) {
    fillPattern(gMarker, sizeof gMarker, 3);
    std::atomic<int> ready{0};
    auto dumpOnce = [&ready] {
        // Each thread counts itself in and spins until both have arrived, so the two calls start
        // together.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        EXPECT_EQ(CrashDumpFilter(SIGABRT, nullptr, nullptr), 1);
    };
    {
        CurrentDirectory inDir(fDir.path());
        std::thread first(dumpOnce);
        std::thread second(dumpOnce);
        first.join();
        second.join();
    }
    std::vector<std::string> names = fDir.dumpNames();
    // Names have whole seconds, so two dumps in the same second share one name, and only a
    // non-empty list is required.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        CoreFile core;
        std::string error;
        ASSERT_TRUE(core.open(fDir.path() + "/" + name, error)) << name << ": " << error;
        EXPECT_EQ(core.size(), core.contentEnd());
        // Each core must hold the marker just as it was filled with seed 3.
        const std::vector<unsigned char> dumped = core.memory(addressOf(gMarker), sizeof gMarker);
        ASSERT_EQ(dumped.size(), sizeof gMarker);
        EXPECT_EQ(memcmp(dumped.data(), gMarker, sizeof gMarker), 0);
    }
}

// Installation from several threads at once sets one handler for all five
// signals, on the alternate stack, and gives each caller such a stack.
TEST(CrashDumpFilterInstall, ConcurrentInstallsSetOneHandler) {
    std::atomic<int> withAltStack{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&withAltStack] {
            CrashDumpFilter_Install();
            stack_t current;
            // The alternate stack is per-thread, so each thread checks its own: enabled, and at
            // least 16384 bytes.
            if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= 16384)
                withAltStack.fetch_add(1);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(withAltStack.load(), 4);

    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction first;
    // Every signal's handler is compared with the one set for SIGSEGV.
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &first), 0);
    for (int signo : signals) {
        struct sigaction action;
        ASSERT_EQ(sigaction(signo, nullptr, &action), 0);
        EXPECT_EQ(action.sa_sigaction, first.sa_sigaction) << signo;
        EXPECT_NE(reinterpret_cast<void*>(action.sa_sigaction), reinterpret_cast<void*>(SIG_DFL)) << signo;
        EXPECT_TRUE(action.sa_flags & SA_SIGINFO) << signo;
        EXPECT_TRUE(action.sa_flags & SA_ONSTACK) << signo;
        // Every handler must block all five signals while it runs.
        for (int blocked : signals) EXPECT_TRUE(sigismember(&action.sa_mask, blocked)) << signo << "/" << blocked;
    }
}

}  // namespace
