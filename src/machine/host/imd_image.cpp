#include "machine/host/imd_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "machine/host/bpb.h"
#include "machine/host/unique_fd.h"

namespace velmo::imd {

namespace {

constexpr std::uint8_t header_end = 0x1A;
constexpr std::uint8_t last_mode = 5;
constexpr std::uint8_t cylinder_map_flag = 0x80;
constexpr std::uint8_t head_map_flag = 0x40;
constexpr std::uint8_t head_mask = 0x3F;
constexpr std::uint8_t size_table_code = 0xFF;
constexpr std::uint8_t last_size_code = 6;
constexpr std::uint8_t code_of_512 = 2;
constexpr std::size_t track_header_bytes = 5;

bool Compressed(std::uint8_t type) {
    return type != record_unavailable && type % 2 == 0;
}

bool Deleted(std::uint8_t type) {
    return type == 0x03 || type == 0x04 || type == 0x07 || type == 0x08;
}

HostError Refuse(std::string why) {
    return HostError{std::move(why)};
}

std::string TrackName(unsigned cylinder, unsigned head) {
    return "track " + std::to_string(cylinder) + "/" + std::to_string(head);
}

}  // namespace

bool HasSignature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool FileHasSignature(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return false;
    }
    std::array<std::uint8_t, signature.size()> first{};
    const ssize_t count = ::pread(fd.get(), first.data(), first.size(), 0);
    return count == static_cast<ssize_t>(first.size()) && HasSignature(first);
}

namespace {

// The sector numbering map of a track of `count` sectors (each of 1..count once), then its
// cylinder and head maps when the head byte announces them (each naming this very track).
Result<void, HostError> ReadMaps(std::span<const std::uint8_t> file, std::size_t& at,
                                 std::uint8_t head_byte, unsigned count, unsigned cylinder,
                                 unsigned head, const std::string& name,
                                 std::vector<std::uint8_t>& numbering) {
    const std::size_t maps = 1U + ((head_byte & cylinder_map_flag) != 0 ? 1U : 0U) +
                             ((head_byte & head_map_flag) != 0 ? 1U : 0U);
    if (file.size() - at < maps * count) {
        return Refuse(name + ": cut short in its sector maps");
    }
    numbering.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                     file.begin() + static_cast<std::ptrdiff_t>(at + count));
    std::vector<bool> seen(count + 1, false);
    for (const std::uint8_t number : numbering) {
        if (number < 1 || number > count || seen[number]) {
            return Refuse(name + ": sector numbers outside 1.." + std::to_string(count) +
                          " or repeated");
        }
        seen[number] = true;
    }
    at += count;
    for (const std::uint8_t flag : {cylinder_map_flag, head_map_flag}) {
        if ((head_byte & flag) == 0) {
            continue;
        }
        const unsigned expected = flag == cylinder_map_flag ? cylinder : head;
        for (std::size_t i = 0; i < count; ++i) {
            if (file[at + i] != expected) {
                return Refuse(name + ": sector IDs that name another track");
            }
        }
        at += count;
    }
    return {};
}

// The `count` sector records of a track: each normal (its 512 bytes) or compressed (one fill
// byte), none unavailable.
Result<void, HostError> ReadRecords(std::span<const std::uint8_t> file, std::size_t& at,
                                    unsigned count, const std::string& name, Track& track) {
    for (std::size_t i = 0; i < count; ++i) {
        if (at >= file.size()) {
            return Refuse(name + ": cut short in its sector records");
        }
        const std::uint8_t type = file[at];
        if (type == record_unavailable) {
            return Refuse(name + ": sectors whose data is unavailable");
        }
        if (type > record_last) {
            return Refuse(name + ": unknown sector record type " + std::to_string(type));
        }
        const std::size_t length = 1 + (Compressed(type) ? 1 : sector_bytes);
        if (file.size() - at < length) {
            return Refuse(name + ": cut short in its sector records");
        }
        track.records.push_back(SectorRecord{at, length, type, 0});
        at += length;
    }
    return {};
}

// Every track of the cylinders and heads there, of a standard floppy's geometry.
Result<void, HostError> CheckStandardFloppy(const Disk& disk) {
    if (disk.tracks.empty()) {
        return Refuse("no tracks");
    }
    const std::uint64_t track_count = static_cast<std::uint64_t>(disk.cylinders) * disk.heads;
    if (disk.tracks.size() != track_count) {
        return Refuse("tracks missing (" + std::to_string(disk.tracks.size()) + " of " +
                      std::to_string(track_count) + ")");
    }
    const std::uint64_t size = track_count * disk.sectors * sector_bytes;
    const auto standard = StandardFloppyGeometry(size);
    if (!standard || standard->cylinders != disk.cylinders || standard->heads != disk.heads ||
        standard->sectors != disk.sectors) {
        return Refuse("no standard floppy format (" + std::to_string(disk.cylinders) +
                      " cylinders, " + std::to_string(disk.heads) + " heads, " +
                      std::to_string(disk.sectors) + " sectors)");
    }
    return {};
}

// The sector image of a checked disk, each record's sector at the place its track and number
// give it.
void FillImage(std::span<const std::uint8_t> file,
               const std::map<std::pair<unsigned, unsigned>, std::size_t>& by_place,
               const std::vector<std::vector<std::uint8_t>>& numbers, Disk& disk) {
    const std::uint64_t size =
        static_cast<std::uint64_t>(disk.cylinders) * disk.heads * disk.sectors * sector_bytes;
    disk.image.assign(static_cast<std::size_t>(size), 0);
    for (const auto& [place, index] : by_place) {
        Track& track = disk.tracks[index];
        const std::uint64_t first =
            (static_cast<std::uint64_t>(place.first) * disk.heads + place.second) * disk.sectors;
        for (std::size_t i = 0; i < track.records.size(); ++i) {
            SectorRecord& record = track.records[i];
            record.image_offset = (first + numbers[index][i] - 1U) * sector_bytes;
            const auto out = disk.image.begin() + static_cast<std::ptrdiff_t>(record.image_offset);
            const auto data = file.begin() + static_cast<std::ptrdiff_t>(record.record_offset + 1);
            if (Compressed(record.type)) {
                std::fill_n(out, sector_bytes, *data);
            } else {
                std::copy_n(data, sector_bytes, out);
            }
        }
    }
}

// One track as the file holds it at `at`: its header, maps and records, checked; `at` moves past
// it, and `numbering` takes its sector numbers in record order.
Result<Track, HostError> ReadTrack(std::span<const std::uint8_t> file, std::size_t& at,
                                   std::vector<std::uint8_t>& numbering, unsigned& cylinder,
                                   unsigned& head) {
    if (file.size() - at < track_header_bytes) {
        return Refuse("cut short in a track header");
    }
    const std::uint8_t mode = file[at];
    cylinder = file[at + 1];
    const std::uint8_t head_byte = file[at + 2];
    const unsigned count = file[at + 3];
    const std::uint8_t size_code = file[at + 4];
    head = head_byte & head_mask;
    const std::string name = TrackName(cylinder, head);
    if (mode > last_mode) {
        return Refuse(name + ": unknown recording mode " + std::to_string(mode));
    }
    if (head > 1 || (head_byte & ~(cylinder_map_flag | head_map_flag | head_mask)) != 0) {
        return Refuse("a track of head " + std::to_string(head) + " (a floppy has 2)");
    }
    if (count == 0) {
        return Refuse(name + ": a track without sectors");
    }
    if (size_code == size_table_code) {
        return Refuse(name + ": a table of sector sizes (not supported)");
    }
    if (size_code > last_size_code) {
        return Refuse(name + ": unknown sector size code " + std::to_string(size_code));
    }
    if (size_code != code_of_512) {
        return Refuse(name + ": sectors of " + std::to_string(128U << size_code) +
                      " bytes (a standard floppy has 512)");
    }
    Track track;
    track.header_offset = at;
    at += track_header_bytes;
    VELMO_TRY(ReadMaps(file, at, head_byte, count, cylinder, head, name, numbering));
    track.header_length = at - track.header_offset;
    VELMO_TRY(ReadRecords(file, at, count, name, track));
    return track;
}

}  // namespace

Result<Disk, HostError> Decode(std::span<const std::uint8_t> file) {
    if (!HasSignature(file)) {
        return Refuse("no ImageDisk header");
    }
    const auto end = std::find(file.begin(), file.end(), header_end);
    if (end == file.end()) {
        return Refuse("its header has no end (no byte 1Ah)");
    }
    Disk disk;
    disk.header_length = static_cast<std::size_t>(end - file.begin()) + 1;

    // First the layout alone, checked whole: the sector image is made only for a standard floppy.
    std::map<std::pair<unsigned, unsigned>, std::size_t> by_place;
    std::vector<std::vector<std::uint8_t>> numbers;
    std::size_t at = disk.header_length;
    while (at < file.size()) {
        std::vector<std::uint8_t> numbering;
        unsigned cylinder = 0;
        unsigned head = 0;
        VELMO_ASSIGN_OR_RETURN(Track track, ReadTrack(file, at, numbering, cylinder, head));
        const std::string name = TrackName(cylinder, head);
        if (!by_place.emplace(std::pair(cylinder, head), disk.tracks.size()).second) {
            return Refuse(name + ": the track is there twice");
        }
        const auto count = static_cast<unsigned>(track.records.size());
        if (!disk.tracks.empty() && count != disk.sectors) {
            return Refuse(name + ": tracks of different sector counts");
        }
        disk.sectors = static_cast<std::uint16_t>(count);
        disk.cylinders =
            static_cast<std::uint16_t>(std::max<unsigned>(disk.cylinders, cylinder + 1));
        disk.heads = static_cast<std::uint16_t>(std::max<unsigned>(disk.heads, head + 1));
        disk.tracks.push_back(std::move(track));
        numbers.push_back(std::move(numbering));
    }
    VELMO_TRY(CheckStandardFloppy(disk));
    FillImage(file, by_place, numbers, disk);
    return disk;
}

std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> file, const Disk& disk,
                                 std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> out;
    out.reserve(file.size());
    const auto copy = [&](std::size_t offset, std::size_t length) {
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
                   file.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    copy(0, disk.header_length);
    for (const Track& track : disk.tracks) {
        copy(track.header_offset, track.header_length);
        for (const SectorRecord& record : track.records) {
            const auto offset = static_cast<std::size_t>(record.image_offset);
            const std::span<const std::uint8_t> now = image.subspan(offset, sector_bytes);
            const std::span<const std::uint8_t> before =
                std::span(disk.image).subspan(offset, sector_bytes);
            if (std::equal(now.begin(), now.end(), before.begin())) {
                copy(record.record_offset, record.record_length);
                continue;
            }
            const bool uniform =
                std::all_of(now.begin(), now.end(), [&](std::uint8_t b) { return b == now[0]; });
            const std::uint8_t base = Deleted(record.type) ? 0x03 : record_normal;
            out.push_back(static_cast<std::uint8_t>(base + (uniform ? 1 : 0)));
            if (uniform) {
                out.push_back(now[0]);
            } else {
                out.insert(out.end(), now.begin(), now.end());
            }
        }
    }
    return out;
}

}  // namespace velmo::imd
