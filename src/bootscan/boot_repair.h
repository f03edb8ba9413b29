// What the boot checks that put back a saved copy of the boot record share: the comparison of
// a sector's bytes with a virus's, and the lines that end a repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "machine/services.h"
#include "viruses/byte_run.h"

namespace velmo {

inline constexpr char bell = '\a';
inline constexpr std::string_view removal_text = "     [ * RETIRADO * ]     ";
inline constexpr std::string_view write_error_text = " ERRO ! \"Write protect\" ou Erro Gravacao.";
inline constexpr std::string_view read_error_text = "Erro na Leitura...!";

// True when the sector holds `bytes` from `offset` on.
[[nodiscard]] bool BytesAt(const SectorBuffer& sector, std::size_t offset,
                           std::span<const std::uint8_t> bytes);
// True when the sector holds every run at its offset.
[[nodiscard]] bool RunsAt(const SectorBuffer& sector, std::span<const ByteRun> runs);

// A saved copy that cannot be read leaves the disk as it is: the problem is reported and the
// detection line ends in a bell and the read-error text.
void ReportSavedCopyUnreadable(Machine& machine);

// The end of the detection line after the repair write.
void ReportRepair(Machine& machine, bool written);

}  // namespace velmo
