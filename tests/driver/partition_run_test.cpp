// Hard disk images with more than one partition: GUID partition tables, extended partitions with
// their logical drives, and the further FAT partitions of a disk, each an item under --each.
// The disks are made by sfdisk, formatted at their partitions' offsets by mkfs.fat, filled and
// read back by mtools and checked by fsck.fat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/boot_infect.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/report_records.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const std::string kEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const std::string kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

struct Part {
    std::uint64_t start = 0;  // sectors
    std::uint64_t size = 0;   // sectors
    std::string type;         // for sfdisk: "6", "5", or a GUID
    bool fat = false;         // formatted FAT16
};

// A sparse image of `mib` MiB partitioned by sfdisk with the label and partitions given, each
// FAT one formatted as FAT16 by mkfs.fat at its offset.
void MakeDisk(const fs::path& image, std::uint64_t mib, const std::string& label,
              const std::vector<Part>& parts) {
    { std::ofstream(image, std::ios::binary | std::ios::trunc).close(); }
    fs::resize_file(image, mib * kMiB);
    std::string script = "label: " + label + "\nunit: sectors\n\n";
    for (const Part& part : parts) {
        script += "start=" + std::to_string(part.start) + ", size=" + std::to_string(part.size) +
                  ", type=" + part.type + "\n";
    }
    ToolOptions options;
    options.standard_input = script;
    RunToolOrThrow({"sfdisk", "--no-reread", "--no-tell-kernel", "--quiet", image.string()},
                   options);
    for (const Part& part : parts) {
        if (part.fat) {
            RunToolOrThrow({"mkfs.fat", "-F", "16", "-s", "1",
                            "--offset=" + std::to_string(part.start), "-h",
                            std::to_string(part.start), "-g", "255/63", "--mbr=n", image.string(),
                            std::to_string(part.size / 2)});
        }
    }
}

DosImage At(const fs::path& image, std::uint64_t start) {
    return MtoolsImage(image, start * kSectorSize);
}

void PutSamples(const DosImage& image) {
    MakeDir(image, "PROGS");
    for (const InfectedSample& sample : InfectedSamples()) {
        CopyIn(image, sample.infected, "PROGS\\" + sample.name);
    }
}

// Every sample is clean again, and the file system passes fsck.fat.
void ExpectRepaired(const fs::path& image, std::uint64_t start) {
    const DosImage dos = At(image, start);
    for (const InfectedSample& sample : InfectedSamples()) {
        EXPECT_THAT(CopyOut(dos, "PROGS\\" + sample.name), SameBytes(sample.clean)) << sample.name;
    }
    const auto [clean, said] = FsckClean(image, start * kSectorSize);
    EXPECT_TRUE(clean) << said;
}

std::vector<nlohmann::json> ReadReport(const fs::path& report) {
    std::vector<nlohmann::json> records;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

std::vector<nlohmann::json> RecordsOf(const std::vector<nlohmann::json>& records,
                                      const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& record : records) {
        if (record["record"] == kind) {
            found.push_back(record);
        }
    }
    return found;
}

RunResult Scan(const fs::path& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.environment = {"XDG_STATE_HOME=" + (dir / "state").string()};
    arguments.insert(arguments.begin(),
                     {"--batch", "--quiet", "--console", "plain", "--no-backup"});
    return RunVelmo(arguments, options);
}

void Overwrite(const fs::path& image, std::uint64_t offset,
               const std::vector<std::uint8_t>& bytes) {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadBytes(const fs::path& image, std::uint64_t offset,
                                    std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::ifstream file(image, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

std::vector<std::uint8_t> Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The CRC-32 of zlib, bit by bit.
std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
        }
    }
    return ~crc;
}

// Sets a 32-bit field of the GPT header at `lba` and makes its CRC good again.
void SetGptHeaderField(const fs::path& image, std::uint64_t lba, std::size_t at,
                       std::uint32_t value) {
    const std::uint64_t base = lba * kSectorSize;
    Overwrite(image, base + at, Le32(value));
    std::vector<std::uint8_t> header = ReadBytes(image, base, 92);
    for (std::size_t i = 16; i < 20; ++i) {
        header[i] = 0;
    }
    Overwrite(image, base + 16, Le32(Crc32(header)));
}

// A GPT disk: a Linux partition first, then the FAT16 "basic data" one holding the samples.
constexpr std::uint64_t kGptMib = 48;
constexpr std::uint64_t kGptFat = 8192;
void MakeGptDisk(const fs::path& image, const std::string& fat_type = kBasicData) {
    MakeDisk(image, kGptMib, "gpt",
             {{2048, 4096, kLinuxData, false}, {kGptFat, 32768, fat_type, true}});
    PutSamples(At(image, kGptFat));
}

TEST(GptDisk, ItsFirstFatPartitionIsDriveCAndItsInfectedFilesAreRepaired) {
    for (const std::string& type : {kBasicData, kEfiSystem}) {
        SCOPED_TRACE(type);
        TempDir dir;
        const fs::path image = dir / "gpt.img";
        MakeGptDisk(image, type);
        const std::vector<std::uint8_t> protective = ReadBytes(image, 0, kSectorSize);
        const fs::path report = dir / "report.jsonl";
        const RunResult run =
            Scan(dir.path(), {"--verdict", "--report", report.string(), image.string()});
        EXPECT_EQ(run.exit_code, 1) << run.standard_error;
        EXPECT_EQ(run.standard_error, "");
        EXPECT_EQ(ReportFaults(report), "");
        const auto records = ReadReport(report);
        EXPECT_TRUE(RecordsOf(records, "problem").empty());
        const auto findings = RecordsOf(records, "finding");
        EXPECT_EQ(findings.size(), InfectedSamples().size());
        for (const nlohmann::json& finding : findings) {
            EXPECT_EQ(finding["drive"], "C:");
            EXPECT_EQ(finding["phase"], "files");
            EXPECT_EQ(finding["action"], "repaired");
        }
        // The protective MBR is the boot record the boot phase saw, and it stays as it was.
        EXPECT_THAT(run.standard_output, HasSubstr("2- DISCO____: [ NADA ENCONTRADO ]"));
        EXPECT_EQ(ReadBytes(image, 0, kSectorSize), protective);
        ExpectRepaired(image, kGptFat);
    }
}

struct GptDamage {
    std::string name;
    // Changes the image made by MakeGptDisk.
    void (*damage)(const fs::path& image);
    bool backup_good;
};

std::uint64_t LastLba() {
    return kGptMib * kMiB / kSectorSize - 1;
}

TEST(GptDisk, AHeaderThatFailsItsChecksFallsBackToTheBackupElseIsUnsupported) {
    const std::vector<GptDamage> cases = {
        {"primary header CRC broken",
         [](const fs::path& image) {
             Overwrite(image, kSectorSize + 0x38, {'X', 'Y'});
         },
         true},
        {"primary entry count absurd, its CRC good",
         [](const fs::path& image) { SetGptHeaderField(image, 1, 80, 0x7FFFFFFFU); }, true},
        {"primary entry array past the disk's end, its CRC good",
         [](const fs::path& image) { SetGptHeaderField(image, 1, 72, 0xFFFFFFF0U); }, true},
        {"primary entry array CRC broken",
         [](const fs::path& image) { Overwrite(image, 2 * kSectorSize + 200, {0x55}); }, true},
        {"both headers broken",
         [](const fs::path& image) {
             Overwrite(image, kSectorSize + 0x38, {'X', 'Y'});
             Overwrite(image, LastLba() * kSectorSize + 0x38, {'X', 'Y'});
         },
         false},
        {"both entry counts absurd",
         [](const fs::path& image) {
             SetGptHeaderField(image, 1, 80, 0xFFFFFFFFU);
             SetGptHeaderField(image, LastLba(), 84, 0x10000000U);
         },
         false},
    };
    for (const GptDamage& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        TempDir dir;
        const fs::path image = dir / "gpt.img";
        MakeGptDisk(image);
        damaged.damage(image);
        const fs::path report = dir / "report.jsonl";
        const RunResult run =
            Scan(dir.path(), {"--verdict", "--report", report.string(), image.string()});
        EXPECT_EQ(ReportFaults(report), "");
        const auto records = ReadReport(report);
        if (damaged.backup_good) {
            EXPECT_EQ(run.exit_code, 1) << run.standard_error;
            EXPECT_EQ(RecordsOf(records, "finding").size(), InfectedSamples().size());
            EXPECT_TRUE(RecordsOf(records, "problem").empty());
            ExpectRepaired(image, kGptFat);
        } else {
            EXPECT_EQ(run.exit_code, 2) << run.standard_error;
            EXPECT_TRUE(RecordsOf(records, "finding").empty());
            const auto problems = RecordsOf(records, "problem");
            ASSERT_EQ(problems.size(), 1U);
            EXPECT_EQ(problems[0]["kind"], "unsupported");
            EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                        HasSubstr("GUID partition table fails its checks"));
            EXPECT_THAT(run.standard_error, HasSubstr("GUID partition table fails its checks"));
            EXPECT_THAT(run.standard_error, HasSubstr("its files were not scanned"));
        }
    }
}

// An MBR disk: a primary FAT16 partition, and an extended one holding two logical FAT16 drives
// (numbered 5 and 6); the samples are in the second logical drive.
constexpr std::uint64_t kExtendedStart = 20480;
constexpr std::uint64_t kLogical5 = 22528;
constexpr std::uint64_t kLogical6 = 40960;
void MakeExtendedDisk(const fs::path& image) {
    MakeDisk(image, 64, "dos",
             {{2048, 16384, "6", true},
              {kExtendedStart, 102400, "5", false},
              {kLogical5, 16384, "6", true},
              {kLogical6, 16384, "6", true}});
    PutSamples(At(image, kLogical6));
}

// An MBR disk with two primary FAT16 partitions; the samples are in the second.
constexpr std::uint64_t kSecondPrimary = 20480;
void MakeTwoPrimaryDisk(const fs::path& image) {
    MakeDisk(image, 24, "dos", {{2048, 16384, "6", true}, {kSecondPrimary, 16384, "e", true}});
    PutSamples(At(image, kSecondPrimary));
}

struct Unscanned {
    std::string name;
    void (*make)(const fs::path& image);
    std::string detail;
};

const std::vector<Unscanned>& UnscannedCases() {
    static const std::vector<Unscanned> cases = {
        {"extended", MakeExtendedDisk,
         "partitions 5 and 6 hold FAT file systems that were not scanned (--each scans every "
         "one)"},
        {"two primaries", MakeTwoPrimaryDisk,
         "partition 2 holds a FAT file system that was not scanned (--each scans every one)"},
    };
    return cases;
}

TEST(MultiPartitionDisk, WithoutEachTheFurtherFatPartitionsAreNamedAsNotScanned) {
    for (const Unscanned& disk : UnscannedCases()) {
        SCOPED_TRACE(disk.name);
        TempDir dir;
        const fs::path image = dir / "disk.img";
        disk.make(image);
        const fs::path report = dir / "report.jsonl";
        const RunResult run =
            Scan(dir.path(), {"--verdict", "--report", report.string(), image.string()});
        EXPECT_EQ(run.exit_code, 2) << run.standard_error;
        EXPECT_EQ(run.standard_error,
                  "velmo: drive C: (" + image.string() + "): " + disk.detail + "\n");
        EXPECT_EQ(ReportFaults(report), "");
        const auto records = ReadReport(report);
        EXPECT_TRUE(RecordsOf(records, "finding").empty());
        const auto problems = RecordsOf(records, "problem");
        ASSERT_EQ(problems.size(), 1U);
        EXPECT_EQ(problems[0]["kind"], "not-examined");
        EXPECT_EQ(problems[0]["item"], image.string());
        EXPECT_EQ(problems[0]["drive"], "C:");
        EXPECT_EQ(problems[0]["detail"], disk.detail);
        // Without --verdict, an unscanned partition still says so on standard error.
        const RunResult plain = Scan(dir.path(), {image.string()});
        EXPECT_THAT(plain.standard_error, HasSubstr(disk.detail));
    }
}

// The report without what differs between two runs: the run record and the end time.
std::string Comparable(const fs::path& report) {
    std::string text;
    for (nlohmann::json record : ReadReport(report)) {
        if (record["record"] == "run") {
            continue;
        }
        record.erase("end");
        text += record.dump() + "\n";
    }
    return text;
}

TEST(MultiPartitionDisk, UnderEachEveryFurtherFatPartitionIsAnItemRightAfterItsImage) {
    TempDir dir;
    // The pristine disks, copied afresh for every run.
    fs::create_directories(dir / "made");
    MakeExtendedDisk(dir / "made" / "extended.img");
    MakeTwoPrimaryDisk(dir / "made" / "two.img");
    fs::create_directories(dir / "src" / "PROGS");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "made" / "floppy.img", dir / "src");
    const std::vector<std::string> names = {"extended.img", "floppy.img", "two.img", "floppy2.img"};
    const std::vector<std::string> expected_items = {
        "extended.img", "extended.img!p5", "extended.img!p6", "floppy.img",
        "two.img",      "two.img!p2",      "floppy2.img"};
    const std::size_t samples = InfectedSamples().size();
    // The items that hold the samples.
    const std::vector<std::string> infected = {"extended.img!p6", "floppy.img", "two.img!p2",
                                               "floppy2.img"};

    std::string first_report;
    std::string first_output;
    std::string first_error;
    for (const std::string jobs : {"1", "8", "0"}) {
        SCOPED_TRACE("--jobs " + jobs);
        const fs::path run_dir = dir / ("run" + jobs);
        fs::create_directories(run_dir);
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            const std::string made = name == "floppy2.img" ? "floppy.img" : name;
            fs::copy_file(dir / "made" / made, run_dir / name);
            paths.push_back((run_dir / name).string());
        }
        const fs::path report = run_dir / "report.jsonl";
        std::vector<std::string> arguments = {"--each",    "--jobs",   jobs,
                                              "--verdict", "--report", report.string()};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const RunResult run = Scan(run_dir, arguments);
        EXPECT_EQ(run.exit_code, 1) << run.standard_error;
        EXPECT_EQ(run.standard_error, "");
        EXPECT_EQ(ReportFaults(report), "");
        const auto records = ReadReport(report);
        std::vector<std::string> items;
        for (const nlohmann::json& item : RecordsOf(records, "item")) {
            items.push_back(fs::path(item["item"].get<std::string>()).filename().string());
        }
        EXPECT_EQ(items, expected_items);
        std::map<std::string, std::size_t> found;
        for (const nlohmann::json& finding : RecordsOf(records, "finding")) {
            EXPECT_EQ(finding["action"], "repaired");
            found[fs::path(finding["item"].get<std::string>()).filename().string()] += 1;
        }
        std::map<std::string, std::size_t> expected_found;
        for (const std::string& item : infected) {
            expected_found[item] = samples;
        }
        EXPECT_EQ(found, expected_found);
        EXPECT_TRUE(RecordsOf(records, "problem").empty());
        // The console's sections come in the same order.
        std::size_t at = 0;
        for (const std::string& item : expected_items) {
            const std::string header = "Unidade: (" + (run_dir / item).string() + ")";
            const std::size_t place = run.standard_output.find(header, at);
            ASSERT_NE(place, std::string::npos) << header;
            at = place + header.size();
        }
        ExpectRepaired(run_dir / "extended.img", kLogical6);
        ExpectRepaired(run_dir / "two.img", kSecondPrimary);
        EXPECT_TRUE(FsckClean(run_dir / "extended.img", kLogical5 * kSectorSize).first);

        // Identical for every --jobs, but for the folder the run is in.
        const auto same = [&run_dir](std::string text) {
            for (std::size_t place = text.find(run_dir.string()); place != std::string::npos;
                 place = text.find(run_dir.string())) {
                text.replace(place, run_dir.string().size(), "RUN");
            }
            return text;
        };
        if (jobs == "1") {
            first_report = same(Comparable(report));
            first_output = same(run.standard_output);
            first_error = same(run.standard_error);
        } else {
            EXPECT_EQ(same(Comparable(report)), first_report);
            EXPECT_EQ(same(run.standard_output), first_output);
            EXPECT_EQ(same(run.standard_error), first_error);
        }
    }
}

// A disk of FAT16 primaries of 8 MiB each, the samples on every one, and Stoned in its master
// boot record (the clean record kept in sector 7 of track 0).
constexpr std::uint64_t kStonedPartition = 16384;
std::uint64_t StonedStart(std::size_t partition) {
    return 2048 + partition * kStonedPartition;
}
Infection MakeStonedDisk(const fs::path& image, std::size_t partitions) {
    std::vector<Part> parts;
    for (std::size_t i = 0; i < partitions; ++i) {
        parts.push_back({StonedStart(i), kStonedPartition, "6", true});
    }
    MakeDisk(image, 28, "dos", parts);
    for (const Part& part : parts) {
        PutSamples(At(image, part.start));
    }
    return Infect(BootDisk{At(image, 0), Chs{4, 255, 63}, true}, BootVirus::stoned);
}

std::string FileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The report of a dry run as a real run writes it: its actions those of a real run.
std::string AsRealRun(std::string text) {
    const std::string would = "\"would-repair\"";
    for (std::size_t place = text.find(would); place != std::string::npos;
         place = text.find(would, place)) {
        text.replace(place, would.size(), "\"repaired\"");
    }
    return text;
}

// Under --each the items of an image's further partitions run after the image's item, and in a
// real run they see the disk as it repaired it (the master boot record clean). A dry run shows
// the same: each partition's item starts from what the image's items before it changed in the
// private copy, for every --jobs, and under --output each copy holds the repairs of its item
// and of those before it, the last every one.
TEST(MultiPartitionDisk, UnderEachADryRunsPartitionItemsSeeWhatTheItemsBeforeThemChanged) {
    const std::size_t samples = InfectedSamples().size();
    for (const std::size_t partitions : {2U, 3U}) {
        TempDir dir;
        const fs::path made = dir / "made.img";
        const Infection infection = MakeStonedDisk(made, partitions);
        const std::string original = FileBytes(made);
        for (const std::string jobs : {"1", "4"}) {
            SCOPED_TRACE(std::to_string(partitions) + " partitions, --jobs " + jobs);
            // Two such disks, so that with --jobs 4 the other's items run meanwhile.
            std::map<std::string, RunResult> runs;
            for (const std::string kind : {"real", "dry", "output"}) {
                const fs::path run_dir = dir / (kind + jobs);
                fs::create_directories(run_dir);
                std::vector<std::string> arguments = {"--each", "--jobs", jobs, "--report",
                                                      (run_dir / "report.jsonl").string()};
                if (kind == "dry") {
                    arguments.emplace_back("--dry-run");
                } else if (kind == "output") {
                    arguments.insert(arguments.end(), {"--output", (run_dir / "fixed").string()});
                }
                for (const std::string name : {"a.img", "b.img"}) {
                    fs::copy_file(made, run_dir / name);
                    arguments.push_back((run_dir / name).string());
                }
                runs[kind] = Scan(run_dir, arguments);
                EXPECT_EQ(runs[kind].exit_code, 0) << kind << ": " << runs[kind].standard_error;
                EXPECT_EQ(ReportFaults(run_dir / "report.jsonl"), "") << kind;
            }
            const fs::path real_dir = dir / ("real" + jobs);
            const fs::path dry_dir = dir / ("dry" + jobs);
            const auto as_real = [&](std::string text) {
                for (std::size_t place = text.find(dry_dir.string()); place != std::string::npos;
                     place = text.find(dry_dir.string())) {
                    text.replace(place, dry_dir.string().size(), real_dir.string());
                }
                return AsRealRun(text);
            };
            EXPECT_EQ(as_real(runs["dry"].standard_output), runs["real"].standard_output);
            EXPECT_EQ(as_real(Comparable(dry_dir / "report.jsonl")),
                      Comparable(real_dir / "report.jsonl"));
            // Stoned is found once a disk, by its image's item; each sample once a partition.
            std::map<std::string, std::size_t> found;
            for (const nlohmann::json& finding :
                 RecordsOf(ReadReport(dry_dir / "report.jsonl"), "finding")) {
                EXPECT_EQ(finding["action"], "would-repair");
                found[finding["virus"].get<std::string>() + " in " +
                      fs::path(finding["item"].get<std::string>()).filename().string()] += 1;
            }
            EXPECT_EQ(found["stoned in a.img"], 1U);
            EXPECT_EQ(found["stoned in b.img"], 1U);
            const auto summary = RecordsOf(ReadReport(dry_dir / "report.jsonl"), "summary");
            ASSERT_EQ(summary.size(), 1U);
            EXPECT_EQ(summary[0]["findings"], 2 * (1 + partitions * samples));
            EXPECT_EQ(summary[0]["items"], 2 * partitions);
            for (const std::string name : {"a.img", "b.img"}) {
                EXPECT_EQ(FileBytes(dry_dir / name), original) << "the dry run wrote " << name;
                for (std::size_t p = 0; p < partitions; ++p) {
                    ExpectRepaired(real_dir / name, StonedStart(p));
                }
            }
            // --output: DIR/a.img holds the repairs of the image's item (the boot record and
            // partition 1), DIR/a.img!pN/a.img those of the items up to partition N's.
            const fs::path output_dir = dir / ("output" + jobs);
            const fs::path fixed =
                output_dir / "fixed" / (output_dir / "a.img").relative_path().parent_path();
            for (std::size_t item = 0; item < partitions; ++item) {
                const fs::path copy =
                    item == 0 ? fixed / "a.img"
                              : fixed / ("a.img!p" + std::to_string(item + 1)) / "a.img";
                SCOPED_TRACE(copy.string());
                ASSERT_TRUE(fs::exists(copy));
                EXPECT_THAT(ReadSectorAt(copy, 0), SameBytes(infection.repaired_sector));
                for (std::size_t p = 0; p < partitions; ++p) {
                    if (p <= item) {
                        ExpectRepaired(copy, StonedStart(p));
                    } else {
                        const InfectedSample sample = InfectedSamples().front();
                        EXPECT_THAT(CopyOut(At(copy, StonedStart(p)), "PROGS\\" + sample.name),
                                    SameBytes(sample.infected));
                    }
                }
            }
            EXPECT_EQ(FileBytes(output_dir / "a.img"), original);
        }
    }
}

// A compressed disk is never written: its repairs change a private copy in memory, and under
// --each the items of its further partitions see that copy as the image's items left it, in a
// real run as in a dry one; --output's copy of the last partition holds every repair.
TEST(MultiPartitionDisk, UnderEachTheItemsOfACompressedDisksPartitionsSeeItsPrivateCopy) {
    const std::size_t samples = InfectedSamples().size();
    TempDir dir;
    const Infection infection = MakeStonedDisk(dir / "raw.img", 3);
    const fs::path packed = dir / "disk.img.gz";
    {
        std::ofstream out(packed, std::ios::binary);
        out << RunToolOrThrow({"gzip", "-c", (dir / "raw.img").string()}).standard_output;
    }
    const std::string packed_before = FileBytes(packed);
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("--jobs " + jobs);
        const fs::path report = dir / ("report" + jobs + ".jsonl");
        const RunResult run = Scan(
            dir.path(), {"--each", "--jobs", jobs, "--report", report.string(), packed.string()});
        EXPECT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        std::size_t stoned = 0;
        const auto findings = RecordsOf(ReadReport(report), "finding");
        for (const nlohmann::json& finding : findings) {
            stoned += finding["virus"] == "stoned" ? 1 : 0;
        }
        EXPECT_EQ(stoned, 1U);
        EXPECT_EQ(findings.size(), 1 + 3 * samples);
        for (const std::string part : {"!p2", "!p3"}) {
            const std::string header = "Unidade: (" + packed.string() + part + ")";
            const std::size_t place = run.standard_output.find(header);
            ASSERT_NE(place, std::string::npos) << header;
            EXPECT_EQ(run.standard_output.find("2- DISCO____: [ NADA ENCONTRADO ]", place),
                      run.standard_output.find("2- DISCO____:", place))
                << part;
        }
        EXPECT_EQ(FileBytes(packed), packed_before);

        const fs::path output = dir / ("out" + jobs);
        ASSERT_EQ(Scan(dir.path(),
                       {"--each", "--jobs", jobs, "--output", output.string(), packed.string()})
                      .exit_code,
                  0);
        const fs::path last = output / (packed.relative_path().string() + "!p3") / "disk.img.gz";
        ASSERT_TRUE(fs::exists(last));
        const fs::path unpacked = dir / ("last" + jobs + ".img");
        {
            std::ofstream out(unpacked, std::ios::binary);
            out << RunToolOrThrow({"gzip", "-dc", last.string()}).standard_output;
        }
        EXPECT_THAT(ReadSectorAt(unpacked, 0), SameBytes(infection.repaired_sector));
        for (std::size_t p = 0; p < 3; ++p) {
            ExpectRepaired(unpacked, StonedStart(p));
        }
    }
}

TEST(MultiPartitionDisk, AChainOfExtendedBootRecordsThatLoopsEndsAtTheFirstRecordSeenTwice) {
    // The second record's link points back at the first record, or at itself.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"back to the first record", 0},
        {"to itself", static_cast<std::uint32_t>(kLogical6 - 2048 - kExtendedStart)},
    };
    for (const auto& [name, link] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path image = dir / "disk.img";
        MakeExtendedDisk(image);
        const std::uint64_t second_record = kLogical6 - 2048;
        ASSERT_EQ(ReadBytes(image, second_record * kSectorSize + 510, 2),
                  (std::vector<std::uint8_t>{0x55, 0xAA}));
        // The second entry: an extended link of 2048 sectors at `link`.
        std::vector<std::uint8_t> entry = {0, 0, 0, 0, 0x05, 0, 0, 0};
        for (const std::uint8_t byte : Le32(link)) {
            entry.push_back(byte);
        }
        for (const std::uint8_t byte : Le32(2048)) {
            entry.push_back(byte);
        }
        Overwrite(image, second_record * kSectorSize + 0x1CE, entry);
        const fs::path report = dir / "report.jsonl";
        const RunResult run =
            Scan(dir.path(), {"--verdict", "--report", report.string(), image.string()});
        EXPECT_EQ(run.exit_code, 2) << run.standard_error;
        EXPECT_THAT(run.standard_error,
                    HasSubstr("partitions 5 and 6 hold FAT file systems that were not scanned"));
        EXPECT_EQ(ReportFaults(report), "");

        // Under --each each logical drive is one item, however the chain loops.
        const fs::path each_report = dir / "each.jsonl";
        const RunResult each =
            Scan(dir.path(), {"--each", "--report", each_report.string(), image.string()});
        EXPECT_EQ(each.exit_code, 0) << each.standard_error;
        std::vector<std::string> items;
        for (const nlohmann::json& item : RecordsOf(ReadReport(each_report), "item")) {
            items.push_back(item["item"].get<std::string>());
        }
        EXPECT_EQ(items, (std::vector<std::string>{image.string(), image.string() + "!p5",
                                                   image.string() + "!p6"}));
        ExpectRepaired(image, kLogical6);
        EXPECT_THAT(each.standard_error, Not(HasSubstr("not scanned")));
    }
}

}  // namespace
}  // namespace velmo::test
