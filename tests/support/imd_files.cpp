#include "support/imd_files.h"

#include <algorithm>
#include <stdexcept>

namespace velmo::test {

namespace {

constexpr std::size_t kImdSector = 512;

bool Uniform(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; });
}

}  // namespace

Bytes ImdOfRaw(const Bytes& raw, const ImdWriteOptions& options) {
    const std::size_t expected =
        std::size_t{options.cylinders} * options.heads * options.sectors * kImdSector;
    if (raw.size() != expected) {
        throw std::runtime_error("ImdOfRaw: the image is not of the geometry given");
    }
    Bytes out(options.comment.begin(), options.comment.end());
    const std::string first = "IMD 1.18: 01/01/1990 00:00:00\r\n";
    out.insert(out.begin(), first.begin(), first.end());
    out.push_back(0x1A);
    unsigned uniform_count = 0;
    unsigned sector_count = 0;
    for (unsigned cylinder = 0; cylinder < options.cylinders; ++cylinder) {
        for (unsigned head = 0; head < options.heads; ++head) {
            // The numbering map: 1, 1+k, ... wrapping to the first number not yet taken.
            std::vector<std::uint8_t> numbers;
            std::vector<bool> taken(options.sectors + 1U, false);
            unsigned next = 0;
            for (unsigned i = 0; i < options.sectors; ++i) {
                while (taken[next + 1]) {
                    next = (next + 1) % options.sectors;
                }
                numbers.push_back(static_cast<std::uint8_t>(next + 1));
                taken[next + 1] = true;
                next = (next + options.interleave) % options.sectors;
            }
            const bool maps = options.maps_on_odd_cylinders && cylinder % 2 == 1;
            out.push_back(cylinder < 40 ? 2 : 5);  // any mode: the tracks need not agree
            out.push_back(static_cast<std::uint8_t>(cylinder));
            out.push_back(static_cast<std::uint8_t>(head | (maps ? 0xC0 : 0x00)));
            out.push_back(static_cast<std::uint8_t>(options.sectors));
            out.push_back(2);
            out.insert(out.end(), numbers.begin(), numbers.end());
            if (maps) {
                out.insert(out.end(), options.sectors, static_cast<std::uint8_t>(cylinder));
                out.insert(out.end(), options.sectors, static_cast<std::uint8_t>(head));
            }
            for (const std::uint8_t number : numbers) {
                const std::size_t at =
                    ((std::size_t{cylinder} * options.heads + head) * options.sectors + number -
                     1) *
                    kImdSector;
                const Bytes data(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                 raw.begin() + static_cast<std::ptrdiff_t>(at + kImdSector));
                ++sector_count;
                bool compressed = false;
                if (Uniform(data)) {
                    ++uniform_count;
                    compressed = options.normal_uniform_every == 0 ||
                                 uniform_count % options.normal_uniform_every != 0;
                }
                const bool deleted =
                    options.deleted_every != 0 && sector_count % options.deleted_every == 0;
                const bool error =
                    options.error_every != 0 && sector_count % options.error_every == 0;
                // 1 normal, 2 compressed; +2 deleted, +4 error.
                const auto type = static_cast<std::uint8_t>((compressed ? 2 : 1) +
                                                            (deleted ? 2 : 0) + (error ? 4 : 0));
                out.push_back(type);
                if (compressed) {
                    out.push_back(data[0]);
                } else {
                    out.insert(out.end(), data.begin(), data.end());
                }
            }
        }
    }
    return out;
}

ImdContents ReadImd(const Bytes& file) {
    ImdContents contents;
    const auto end = std::find(file.begin(), file.end(), 0x1A);
    if (file.size() < 4 || std::string(file.begin(), file.begin() + 4) != "IMD " ||
        end == file.end()) {
        throw std::runtime_error("ReadImd: no ImageDisk header");
    }
    std::size_t at = static_cast<std::size_t>(end - file.begin()) + 1;
    contents.header.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    const auto need = [&](std::size_t count) {
        if (file.size() - at < count) {
            throw std::runtime_error("ReadImd: cut short");
        }
    };
    while (at < file.size()) {
        need(5);
        const std::size_t start = at;
        const unsigned cylinder = file[at + 1];
        const unsigned head = file[at + 2] & 0x0F;
        const unsigned count = file[at + 3];
        if (file[at + 4] != 2) {
            throw std::runtime_error("ReadImd: sectors of another size");
        }
        const unsigned maps =
            1U + ((file[at + 2] & 0x80) != 0 ? 1U : 0U) + ((file[at + 2] & 0x40) != 0 ? 1U : 0U);
        at += 5;
        need(std::size_t{maps} * count);
        const Bytes numbers(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += std::size_t{maps} * count;
        contents.track_headers.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(start),
                                            file.begin() + static_cast<std::ptrdiff_t>(at));
        for (const std::uint8_t number : numbers) {
            need(1);
            const std::uint8_t type = file[at];
            if (type == 0 || type > 8) {
                throw std::runtime_error("ReadImd: a record of type " + std::to_string(type));
            }
            const bool compressed = type % 2 == 0;
            const std::size_t length = compressed ? 2 : 1 + kImdSector;
            need(length);
            const SectorId id{cylinder, head, number};
            contents.records[id] = Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                         file.begin() + static_cast<std::ptrdiff_t>(at + length));
            contents.sector_data[id] =
                compressed ? Bytes(kImdSector, file[at + 1])
                           : Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                   file.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        contents.cylinders = std::max(contents.cylinders, cylinder + 1);
        contents.heads = std::max(contents.heads, head + 1);
        contents.sectors = std::max(contents.sectors, count);
    }
    return contents;
}

Bytes RawOfImd(const Bytes& file) {
    const ImdContents contents = ReadImd(file);
    Bytes raw;
    for (unsigned cylinder = 0; cylinder < contents.cylinders; ++cylinder) {
        for (unsigned head = 0; head < contents.heads; ++head) {
            for (unsigned sector = 1; sector <= contents.sectors; ++sector) {
                const Bytes& data = contents.sector_data.at(SectorId{cylinder, head, sector});
                raw.insert(raw.end(), data.begin(), data.end());
            }
        }
    }
    return raw;
}

}  // namespace velmo::test
