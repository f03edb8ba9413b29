#include "support/fixtures.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace velmo::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Files a test made read-only must not stop the clean-up.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    WriteFile(path, Bytes(text.begin(), text.end()));
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes CleanComProgram(const std::string& greeting) {
    // mov dx, message; mov ah, 09h; int 21h; mov ax, 4C00h; int 21h; message: ... '$'
    // The program is loaded at offset 100h; the message follows the 12 bytes of code.
    constexpr std::uint16_t message_offset = 0x100 + 12;
    Bytes program = {0xBA,
                     static_cast<std::uint8_t>(message_offset & 0xFF),
                     static_cast<std::uint8_t>(message_offset >> 8),
                     0xB4,
                     0x09,
                     0xCD,
                     0x21,
                     0xB8,
                     0x00,
                     0x4C,
                     0xCD,
                     0x21};
    program.insert(program.end(), greeting.begin(), greeting.end());
    program.insert(program.end(), {'\r', '\n', '$'});
    return program;
}

Bytes CleanExeProgram(const std::string& greeting) {
    // The same code as the COM program, in an MZ image of one 32-byte header (2 paragraphs);
    // the code sets DS to its own segment first: push cs; pop ds.
    Bytes code = {0x0E, 0x1F, 0xBA, 14, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    code.insert(code.end(), greeting.begin(), greeting.end());
    code.insert(code.end(), {'\r', '\n', '$'});
    constexpr std::size_t header_bytes = 32;
    const std::size_t total = header_bytes + code.size();
    const auto last_page = static_cast<std::uint16_t>(total % 512);
    const auto pages = static_cast<std::uint16_t>((total + 511) / 512);
    Bytes exe(total, 0);
    auto put16 = [&exe](std::size_t at, std::uint16_t value) {
        exe[at] = static_cast<std::uint8_t>(value & 0xFF);
        exe[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    exe[0] = 'M';
    exe[1] = 'Z';
    put16(0x02, last_page);
    put16(0x04, pages);
    put16(0x06, 0);                  // relocations
    put16(0x08, header_bytes / 16);  // header paragraphs
    put16(0x0A, 0x0010);             // minimum extra paragraphs
    put16(0x0C, 0xFFFF);             // maximum extra paragraphs
    put16(0x0E, 0x0000);             // SS
    put16(0x10, 0x0100);             // SP
    put16(0x14, 0x0000);             // IP
    put16(0x16, 0x0000);             // CS
    put16(0x18, 0x001C);             // relocation table offset
    for (std::size_t i = 0; i < code.size(); ++i) {
        exe[header_bytes + i] = code[i];
    }
    return exe;
}

void MakeSampleFolder(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "JOGOS");
    fs::create_directories(root / "DOS");
    WriteFile(root / "AUTOEXEC.BAT", std::string("@ECHO OFF\r\nPATH C:\\DOS\r\n"));
    WriteFile(root / "COMMAND.COM", CleanComProgram("Interpretador de comandos"));
    WriteFile(root / "DOS" / "EDIT.COM", CleanComProgram("Editor de texto"));
    WriteFile(root / "DOS" / "MOUSE.SYS", CleanComProgram("Controlador do mouse"));
    WriteFile(root / "JOGOS" / "XADREZ.EXE", CleanExeProgram("Xadrez"));
    WriteFile(root / "JOGOS" / "LEIAME.TXT", std::string("Jogos de 1991.\r\n"));
}

}  // namespace velmo::test
