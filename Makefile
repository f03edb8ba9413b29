# velmo: the two commands of the README, and their parts.
#   make demo   installs what is missing, builds, and scans the bundled sample drives
#   make test   installs what is missing, builds, and runs every test (plain and sanitized)
#   make fuzz-run  builds the fuzz targets with clang and runs them for a bounded time

BUILD ?= build
BUILD_SAN ?= build-sanitize
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
IMD_FUZZ_SECONDS ?= 20
ARCHIVE_FUZZ_SECONDS ?= 20
# The file-check, boot-check, GDB-framing and key-decoder targets, each.
FUZZ_SHORT_SECONDS ?= 40
JOBS ?= $(shell nproc)
# The program links the C++ runtime in: a process per image then starts in about 1 ms less.
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON -DVELMO_STATIC_CXX_RUNTIME=ON

# Debian packages the build and the tests need.
PACKAGES = cmake g++ make pkg-config libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev \
           libunicorn-dev nasm tmux mtools dosfstools fdisk clang clang-tidy clang-format \
           libclang-rt-14-dev qemu-system-x86 libnbd-dev qemu-utils \
           nettle-dev libarchive-dev zip unzip p7zip-full nlohmann-json3-dev strace python3-jsonschema mandoc man-db \
           bash-completion

# What the Debian package is built and checked with.
DEB_PACKAGES = debhelper dpkg-dev lintian

# What the one-node Slurm cluster of `make test-slurm` runs on.
SLURM_PACKAGES = slurmctld slurmd munge jq

.PHONY: all deps deps-slurm build build-sanitize demo test test-plain test-sanitize test-slurm \
        fuzz fuzz-run lint format bench bench-folder deb clean

all: build

# Installs those of the Debian packages named in $(1) that are missing.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-slurm:
	$(call install_missing,$(SLURM_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_WERROR=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)

# The scan changes the samples in place (it disarms the memory image and repairs the disks and
# files), so every demo runs on a fresh copy. The memory image holds two resident viruses: the
# first drive meets one, the second the other.
demo: build
	rm -rf $(BUILD)/demo && cp -a $(BUILD)/samples $(BUILD)/demo
	$(BUILD)/velmo --batch --memory $(BUILD)/demo/memory.img \
	  --disk A=$(BUILD)/demo/boot-floppy.img --disk B=$(BUILD)/demo/files-floppy.img \
	  --disk C=$(BUILD)/demo/boot-hd.img --folder E=$(BUILD)/demo/folder A: B: C: E:
	$(BUILD)/velmo --batch --each $(BUILD)/demo/game-pack.zip $(BUILD)/demo/vm-disk.qcow2

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	cd $(BUILD_SAN) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/leaks.supp \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-plain test-sanitize

# The job array and merge of contrib/slurm on a one-node Slurm cluster brought up on 127.0.0.1
# (ports 6817 and 6818) for the run, as root, and torn down after it.
test-slurm: build deps-slurm
	tests/slurm/run_slurm_test.sh $(BUILD)/velmo

# The fuzz targets: clang with libFuzzer, AddressSanitizer and UBSan, in a build of their own.
fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF -DVELMO_WERROR=ON
	cmake --build $(BUILD_FUZZ) --target velmo_fat_fuzz velmo_memory_fuzz velmo_imd_fuzz \
	  velmo_file_fuzz velmo_boot_fuzz velmo_gdb_fuzz velmo_keys_fuzz velmo_archive_fuzz -j $(JOBS)

# Runs the target velmo_$(1)_fuzz for $(3) seconds on its seeds and what earlier runs kept,
# inputs up to $(2) bytes, with the limits of the FAT target; a finding is kept in
# $(BUILD_FUZZ)/$(1)-findings.
define fuzz_short
	mkdir -p $(BUILD_FUZZ)/$(1)-corpus $(BUILD_FUZZ)/$(1)-findings
	$(BUILD_FUZZ)/velmo_$(1)_fuzz -max_total_time=$(3) -rss_limit_mb=2048 \
	  -malloc_limit_mb=256 -timeout=10 -max_len=$(2) \
	  -artifact_prefix=$(BUILD_FUZZ)/$(1)-findings/ $(BUILD_FUZZ)/$(1)-corpus $(BUILD_FUZZ)/$(1)-seeds \
	  > $(BUILD_FUZZ)/$(1)-fuzz.log 2>&1 || { tail -n 60 $(BUILD_FUZZ)/$(1)-fuzz.log; exit 1; }
	@grep -E '^#[0-9]+[[:space:]]+DONE' $(BUILD_FUZZ)/$(1)-fuzz.log
endef

# The FAT target, then the memory image target, each for FUZZ_SECONDS on its seeds and on what
# earlier runs kept. A crash, a leak, a sanitizer report, one input taking over 10 s, more than
# 2 GiB in all or one allocation of more than 256 MiB (the inputs are below 300 KiB) fails the
# run; the input is kept in $(BUILD_FUZZ)/fat-findings or memory-findings. The FAT log holds one
# line per unmountable image besides. Then the ImageDisk codec for IMD_FUZZ_SECONDS, and the
# file checks, the boot checks, the GDB packet framing and the key decoder, each for
# FUZZ_SHORT_SECONDS.
fuzz-run: fuzz
	mkdir -p $(BUILD_FUZZ)/fat-corpus $(BUILD_FUZZ)/fat-findings
	$(BUILD_FUZZ)/velmo_fat_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	  -malloc_limit_mb=256 -timeout=10 \
	  -artifact_prefix=$(BUILD_FUZZ)/fat-findings/ $(BUILD_FUZZ)/fat-corpus $(BUILD_FUZZ)/fat-seeds \
	  > $(BUILD_FUZZ)/fat-fuzz.log 2>&1 || \
	  { grep -v '^velmo: ' $(BUILD_FUZZ)/fat-fuzz.log | tail -n 60; exit 1; }
	@grep -E '^#[0-9]+[[:space:]]+DONE' $(BUILD_FUZZ)/fat-fuzz.log
	mkdir -p $(BUILD_FUZZ)/memory-corpus $(BUILD_FUZZ)/memory-findings
	$(BUILD_FUZZ)/velmo_memory_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	  -malloc_limit_mb=256 -timeout=10 -max_len=4096 \
	  -artifact_prefix=$(BUILD_FUZZ)/memory-findings/ $(BUILD_FUZZ)/memory-corpus \
	  > $(BUILD_FUZZ)/memory-fuzz.log 2>&1 || { tail -n 60 $(BUILD_FUZZ)/memory-fuzz.log; exit 1; }
	@grep -E '^#[0-9]+[[:space:]]+DONE' $(BUILD_FUZZ)/memory-fuzz.log
	mkdir -p $(BUILD_FUZZ)/imd-corpus $(BUILD_FUZZ)/imd-findings
	$(BUILD_FUZZ)/velmo_imd_fuzz -max_total_time=$(IMD_FUZZ_SECONDS) -rss_limit_mb=2048 \
	  -malloc_limit_mb=256 -timeout=10 \
	  -artifact_prefix=$(BUILD_FUZZ)/imd-findings/ $(BUILD_FUZZ)/imd-corpus $(BUILD_FUZZ)/imd-seeds \
	  > $(BUILD_FUZZ)/imd-fuzz.log 2>&1 || { tail -n 60 $(BUILD_FUZZ)/imd-fuzz.log; exit 1; }
	@grep -E '^#[0-9]+[[:space:]]+DONE' $(BUILD_FUZZ)/imd-fuzz.log
	$(call fuzz_short,file,16384,$(FUZZ_SHORT_SECONDS))
	$(call fuzz_short,boot,4096,$(FUZZ_SHORT_SECONDS))
	$(call fuzz_short,gdb,4096,$(FUZZ_SHORT_SECONDS))
	$(call fuzz_short,keys,256,$(FUZZ_SHORT_SECONDS))
	$(call fuzz_short,archive,65536,$(ARCHIVE_FUZZ_SECONDS))

lint: build
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')
	mandoc -T lint -W warning docs/velmo.1
	run-clang-tidy -quiet -extra-arg=-Wno-unknown-warning-option -p $(BUILD) $$(git ls-files 'src/*.cpp') > $(BUILD)/clang-tidy.log 2>&1 || \
	  { grep -E "warning:|error:" $(BUILD)/clang-tidy.log | head -50; exit 1; }

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Every benchmark beside its yardstick, each printing its ratio: the memory phase, the FAT
# images (a tree, one long directory, floppies), the folder of 100,000 files hot and cold, the
# terminal console on a pseudo-terminal, and --each over 10,000 floppy images. About 10 minutes
# and 6 GB of temporary space; each script alone takes smaller sizes (see its head).
bench: build
	cmake --build $(BUILD) --target velmo_bench -j $(JOBS)
	$(BUILD)/bench/velmo_memory_bench --benchmark_filter='MemoryPhase|ByteSweeps|DosCallBB'
	bench/image_limit_bench.sh $(BUILD)/velmo
	bench/folder_bench.sh $(BUILD)/velmo
	bench/terminal_bench.sh $(BUILD)/velmo
	bench/collection_bench.sh $(BUILD)/velmo

# The folder scan against the least its checks must read (a tree of 100,000 files, ~3 GB).
bench-folder: build
	bench/folder_bench.sh $(BUILD)/velmo

# The Debian package, built from the committed tree in a copy of its own (dpkg-buildpackage
# builds in place), and checked by lintian; the .deb lands in $(BUILD)/deb.
deb:
	$(call install_missing,$(DEB_PACKAGES))
	rm -rf $(BUILD)/deb && mkdir -p $(BUILD)/deb/velmo
	git archive HEAD | tar -x -C $(BUILD)/deb/velmo
	cd $(BUILD)/deb/velmo && dpkg-buildpackage -b -us -uc
	lintian --fail-on error $(BUILD)/deb/velmo_*.deb

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
