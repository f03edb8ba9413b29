#include "machine/host/dos_call_emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "machine/address.h"
#include "machine/bytes.h"
#include "machine/host/shared_library.h"

namespace velmo {

namespace {

constexpr std::uint8_t dos_function_bb = 0xBB;
constexpr std::uint8_t dos_interrupt = 0x21;

// int 21h; hlt. The return address is the hlt, which is never executed: the run stops there.
constexpr std::array<std::uint8_t, 3> call_stub = {0xCD, dos_interrupt, 0xF4};
constexpr std::uint16_t return_offset = 2;

constexpr std::uint32_t flag_trap = 0x0100;
constexpr std::uint32_t flag_interrupt = 0x0200;
// The copy is compared with the machine's memory, and refreshed, a page at a time.
constexpr std::uint32_t page_bytes = 0x1000;

// Bit 1 of FLAGS is always set.
constexpr std::uint32_t flags_at_entry = 0x0002;

// The CPU emulator's library, loaded the first time DOS function BBh is run: most runs never
// need it, and loading it is most of the program's start.
struct Unicorn {
    decltype(&::uc_open) open = nullptr;
    decltype(&::uc_close) close = nullptr;
    decltype(&::uc_reg_read) reg_read = nullptr;
    decltype(&::uc_reg_write) reg_write = nullptr;
    decltype(&::uc_mem_read) mem_read = nullptr;
    decltype(&::uc_mem_write) mem_write = nullptr;
    decltype(&::uc_mem_map_ptr) mem_map_ptr = nullptr;
    decltype(&::uc_hook_add) hook_add = nullptr;
    decltype(&::uc_emu_start) emu_start = nullptr;
    decltype(&::uc_ctl) ctl = nullptr;
    decltype(&::uc_context_alloc) context_alloc = nullptr;
    decltype(&::uc_context_save) context_save = nullptr;
    decltype(&::uc_context_restore) context_restore = nullptr;
    decltype(&::uc_context_free) context_free = nullptr;
    bool loaded = false;
};

// The library by its soname, as the program was built against it; nothing when it cannot be
// loaded (the call then has no answer, as when the engine cannot be opened).
const Unicorn& Library() {
    static const Unicorn library = [] {
        Unicorn bound;
        const std::string soname = "libunicorn.so." + std::to_string(UC_API_MAJOR);
        void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return bound;
        }
        bound.loaded = BindSymbol(handle, "uc_open", bound.open) &&
                       BindSymbol(handle, "uc_close", bound.close) &&
                       BindSymbol(handle, "uc_reg_read", bound.reg_read) &&
                       BindSymbol(handle, "uc_reg_write", bound.reg_write) &&
                       BindSymbol(handle, "uc_mem_read", bound.mem_read) &&
                       BindSymbol(handle, "uc_mem_write", bound.mem_write) &&
                       BindSymbol(handle, "uc_mem_map_ptr", bound.mem_map_ptr) &&
                       BindSymbol(handle, "uc_hook_add", bound.hook_add) &&
                       BindSymbol(handle, "uc_emu_start", bound.emu_start) &&
                       BindSymbol(handle, "uc_ctl", bound.ctl) &&
                       BindSymbol(handle, "uc_context_alloc", bound.context_alloc) &&
                       BindSymbol(handle, "uc_context_save", bound.context_save) &&
                       BindSymbol(handle, "uc_context_restore", bound.context_restore) &&
                       BindSymbol(handle, "uc_context_free", bound.context_free);
        return bound;
    }();
    return library;
}

std::uint32_t ReadRegister(uc_engine* engine, int reg) {
    std::uint32_t value = 0;
    Library().reg_read(engine, reg, &value);
    return value;
}

bool WriteRegister(uc_engine* engine, int reg, std::uint32_t value) {
    return Library().reg_write(engine, reg, &value) == UC_ERR_OK;
}

// What the real-mode CPU does on an interrupt: FLAGS, CS and IP go on the stack, IF and TF are
// cleared, and CS:IP is loaded from the vector at 0000:(4 × number). The IP pushed is the one
// the emulator stands at: past an int instruction, at the instruction that faulted otherwise,
// as on a 286 and later.
void DispatchInterrupt(uc_engine* engine, std::uint32_t number, void* /*user_data*/) {
    const std::uint32_t ip = ReadRegister(engine, UC_X86_REG_IP);
    const std::uint32_t cs = ReadRegister(engine, UC_X86_REG_CS);
    const std::uint32_t flags = ReadRegister(engine, UC_X86_REG_EFLAGS);
    const std::uint32_t ss = ReadRegister(engine, UC_X86_REG_SS);
    std::uint32_t sp = ReadRegister(engine, UC_X86_REG_SP);
    const std::array<std::uint32_t, 3> pushed = {flags, cs, ip};
    for (std::uint32_t value : pushed) {
        sp = (sp - 2) & 0xFFFFU;
        std::array<std::uint8_t, 2> word{};
        store_le16(word, 0, static_cast<std::uint16_t>(value & 0xFFFFU));
        // The word's high byte sits at SP + 1 of the same segment.
        const RealAddress low{static_cast<std::uint16_t>(ss), static_cast<std::uint16_t>(sp)};
        Library().mem_write(engine, low.Linear().value, word.data(), 1);
        Library().mem_write(engine, low.Plus(1).Linear().value, &word[1], 1);
    }
    std::array<std::uint8_t, 4> vector{};
    const std::uint64_t vector_address = std::uint64_t{number & 0xFFU} * 4U;
    Library().mem_read(engine, vector_address, vector.data(), vector.size());
    WriteRegister(engine, UC_X86_REG_SP, sp);
    WriteRegister(engine, UC_X86_REG_EFLAGS, flags & ~(flag_interrupt | flag_trap));
    WriteRegister(engine, UC_X86_REG_CS, load_le16(vector, 2));
    WriteRegister(engine, UC_X86_REG_IP, load_le16(vector, 0));
}

// Nothing answers on the ports: the bus reads all ones.
std::uint32_t ReadPort(uc_engine* /*engine*/, std::uint32_t /*port*/, int /*size*/,
                       void* /*user_data*/) {
    return 0xFFFFFFFFU;
}

void WritePort(uc_engine* /*engine*/, std::uint32_t /*port*/, int /*size*/, std::uint32_t /*value*/,
               void* /*user_data*/) {}

}  // namespace

// The engine and the CPU state every call starts from, freed when they go.
struct DosCallEmulator::Engine {
    Engine() = default;
    ~Engine() {
        if (start_state != nullptr) {
            Library().context_free(start_state);
        }
        if (uc != nullptr) {
            Library().close(uc);
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    uc_engine* uc = nullptr;
    uc_context* start_state = nullptr;
};

DosCallEmulator::DosCallEmulator(bool a20_wrap)
    : a20_wrap_(a20_wrap), copy_(address_space_bytes, 0xFF) {}

DosCallEmulator::~DosCallEmulator() = default;

bool DosCallEmulator::Start() {
    engine_.reset();
    if (!Library().loaded) {
        return false;
    }
    auto engine = std::make_unique<Engine>();
    if (Library().open(UC_ARCH_X86, UC_MODE_16, &engine->uc) != UC_ERR_OK) {
        engine->uc = nullptr;
        return false;
    }
    uc_engine* uc = engine->uc;
    // With the A20 line off the 64 KiB above 1 MiB are the first 64 KiB again: the same bytes
    // are mapped twice.
    std::uint8_t* high_area = a20_wrap_ ? copy_.data() : copy_.data() + real_mode_bytes;
    if (Library().mem_map_ptr(uc, 0, real_mode_bytes, UC_PROT_ALL, copy_.data()) != UC_ERR_OK ||
        Library().mem_map_ptr(uc, real_mode_bytes, high_area_bytes, UC_PROT_ALL, high_area) !=
            UC_ERR_OK) {
        return false;
    }
    uc_hook interrupt_hook{};
    uc_hook in_hook{};
    uc_hook out_hook{};
    if (Library().hook_add(uc, &interrupt_hook, UC_HOOK_INTR,
                           reinterpret_cast<void*>(&DispatchInterrupt), nullptr, 1,
                           0) != UC_ERR_OK ||
        Library().hook_add(uc, &in_hook, UC_HOOK_INSN, reinterpret_cast<void*>(&ReadPort), nullptr,
                           1, 0, UC_X86_INS_IN) != UC_ERR_OK ||
        Library().hook_add(uc, &out_hook, UC_HOOK_INSN, reinterpret_cast<void*>(&WritePort),
                           nullptr, 1, 0, UC_X86_INS_OUT) != UC_ERR_OK) {
        return false;
    }
    bool ready =
        WriteRegister(uc, UC_X86_REG_EAX, static_cast<std::uint32_t>(dos_function_bb) << 8);
    for (int reg : {UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                    UC_X86_REG_EBP}) {
        ready = WriteRegister(uc, reg, 0) && ready;
    }
    for (int reg : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS,
                    UC_X86_REG_GS}) {
        ready = WriteRegister(uc, reg, dos_call_segment) && ready;
    }
    ready = WriteRegister(uc, UC_X86_REG_ESP, dos_call_stack_top) && ready;
    ready = WriteRegister(uc, UC_X86_REG_EFLAGS, flags_at_entry | flag_interrupt) && ready;
    // The whole CPU state as it stands now, control and segment-cache state included, is what
    // every call starts from: whatever a call leaves in the CPU goes with it.
    if (!ready || Library().context_alloc(uc, &engine->start_state) != UC_ERR_OK) {
        engine->start_state = nullptr;
        return false;
    }
    if (Library().context_save(uc, engine->start_state) != UC_ERR_OK) {
        return false;
    }
    engine_ = std::move(engine);
    return true;
}

bool DosCallEmulator::Refresh(std::span<const std::uint8_t> memory, bool fresh) {
    // The address space as the call must find it, one page at a time: the machine's bytes
    // (0xFF past their end) and the stub.
    const std::uint32_t stub_at = RealAddress{dos_call_segment, 0}.Linear().value;
    std::array<std::uint8_t, page_bytes> wanted{};
    std::uint32_t changed_from = 0;
    bool in_change = false;
    bool ok = true;
    const auto forget_translations = [&](std::uint32_t from, std::uint32_t to) {
        if (fresh) {
            return;
        }
        ok = Library().ctl(engine_->uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2),
                           std::uint64_t{from}, std::uint64_t{to}) == UC_ERR_OK &&
             ok;
        // The first 64 KiB are mapped a second time above 1 MiB.
        if (a20_wrap_ && from < high_area_bytes) {
            ok = Library().ctl(engine_->uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2),
                               std::uint64_t{from} + real_mode_bytes,
                               std::uint64_t{std::min(to, high_area_bytes)} + real_mode_bytes) ==
                     UC_ERR_OK &&
                 ok;
        }
    };
    for (std::uint32_t page = 0; page < address_space_bytes; page += page_bytes) {
        const std::size_t have =
            page < memory.size() ? std::min<std::size_t>(page_bytes, memory.size() - page) : 0;
        std::copy_n(memory.begin() + page, have, wanted.begin());
        std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(have), wanted.end(), 0xFF);
        if (stub_at >= page && stub_at - page < page_bytes) {
            std::copy(call_stub.begin(), call_stub.end(), wanted.begin() + (stub_at - page));
        }
        std::uint8_t* held = copy_.data() + page;
        const bool differs = !std::equal(wanted.begin(), wanted.end(), held);
        if (differs) {
            std::copy(wanted.begin(), wanted.end(), held);
        }
        if (differs && !in_change) {
            changed_from = page;
            in_change = true;
        } else if (!differs && in_change) {
            forget_translations(changed_from, page);
            in_change = false;
        }
    }
    if (in_change) {
        forget_translations(changed_from, address_space_bytes);
    }
    return ok;
}

DosCallResult DosCallEmulator::CallBB(std::span<const std::uint8_t> memory) {
    constexpr DosCallResult no_answer{};
    if (failed_) {
        return no_answer;
    }
    // The CPU state every call starts from; should it not be put back, a new engine starts
    // clean.
    if (engine_ && Library().context_restore(engine_->uc, engine_->start_state) != UC_ERR_OK) {
        engine_.reset();
    }
    const bool fresh = !engine_;
    if (fresh && !Start()) {
        // Without an engine now, there is none to be had in this run.
        failed_ = true;
        return no_answer;
    }
    if (!Refresh(memory, fresh)) {
        if (!Start() || !Refresh(memory, true)) {
            failed_ = true;
            return no_answer;
        }
    }
    uc_engine* uc = engine_->uc;
    const RealAddress stub{dos_call_segment, 0};
    const RealAddress return_address = stub.Plus(return_offset);
    // The run ends at the return address, after the instruction limit, or at a fault (an
    // invalid instruction, an access past the address space, a hlt); only the first is an answer.
    const uc_err run = Library().emu_start(uc, stub.Linear().value, return_address.Linear().value,
                                           0, dos_call_instruction_limit);
    const std::uint32_t cs = ReadRegister(uc, UC_X86_REG_CS);
    const std::uint32_t ip = ReadRegister(uc, UC_X86_REG_IP);
    const RealAddress stopped{static_cast<std::uint16_t>(cs), static_cast<std::uint16_t>(ip)};
    if (run != UC_ERR_OK || stopped.Linear() != return_address.Linear()) {
        return no_answer;
    }
    const std::uint32_t ax = ReadRegister(uc, UC_X86_REG_AX);
    return DosCallResult{static_cast<std::uint8_t>((ax >> 8) & 0xFFU),
                         static_cast<std::uint16_t>(ReadRegister(uc, UC_X86_REG_BX) & 0xFFFFU)};
}

}  // namespace velmo
