#include "machine/host/memory_backend.h"

namespace velmo {

namespace {

constexpr RealAddress base_memory_kb_address{0x0000, 0x0413};
constexpr std::uint32_t a20_mask = real_mode_bytes - 1;

}  // namespace

MemoryBackend::MemoryBackend(std::size_t bytes, bool a20_wrap)
    : held(bytes, absent_memory_byte), a20_wrap_(a20_wrap) {}

MemoryBackend::~MemoryBackend() = default;

std::uint32_t MemoryBackend::Wrap(std::uint32_t linear) const {
    return a20_wrap_ ? linear & a20_mask : linear;
}

std::uint16_t MemoryBackend::BaseMemoryKb() {
    return PeekWord(base_memory_kb_address);
}

std::uint8_t MemoryBackend::PeekByte(RealAddress address) {
    const std::uint32_t linear = Wrap(address.Linear().value);
    return linear < held.size() ? held[linear] : absent_memory_byte;
}

std::uint16_t MemoryBackend::PeekWord(RealAddress address) {
    return static_cast<std::uint16_t>(PeekByte(address) | (PeekByte(address.Plus(1)) << 8));
}

void MemoryBackend::PokeByte(RealAddress address, std::uint8_t value) {
    Store(Wrap(address.Linear().value), std::span(&value, 1));
}

void MemoryBackend::PokeWord(RealAddress address, std::uint16_t value) {
    const std::uint32_t low = Wrap(address.Linear().value);
    const std::uint32_t high = Wrap(address.Plus(1).Linear().value);
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF),
                                   static_cast<std::uint8_t>(value >> 8)};
    if (high == low + 1) {
        Store(low, bytes);
    } else {
        Store(low, std::span(bytes).first(1));
        Store(high, std::span(bytes).last(1));
    }
}

DosCallResult MemoryBackend::DosCallBB() {
    if (!emulator_) {
        emulator_ = std::make_unique<DosCallEmulator>(a20_wrap_);
    }
    return emulator_->CallBB(held);
}

std::span<const std::uint8_t> MemoryBackend::FirstMiB() const {
    return std::span(held).first(real_mode_bytes);
}

}  // namespace velmo
