# Front door: `make run` boots the kernel in the emulator, `make test` runs
# every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
BOOT ?=
EMUFLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

.PHONY: all deps configure build run test bench standins clean

all: build

deps:
	@./scripts/install-deps.sh

# Configured once; after that ninja re-runs CMake by itself whenever a
# CMakeLists.txt, a globbed directory or the checked-out commit changes.
# `make configure` forces a fresh configure.
$(BUILD)/build.ninja: | deps
	@$(CONFIGURE)

configure: deps
	@$(CONFIGURE)

build: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD)

# Only what it runs: the emulator, the kernel image and the root disk (ext2
# on hda1, its /sbin/init waits for children; BOOT=poweroff ends the run).
# Quitting (Ctrl-A x, status 7) is how an interactive run usually ends, not
# a failure.
run: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD) emulator/tamro-emu tamro.elf root_image
	$(BUILD)/emulator/tamro-emu --realtime --disk $(BUILD)/rootfs/root.img $(EMUFLAGS) \
	  $(BUILD)/tamro.elf root=/dev/hda1 $(BOOT); \
	  s=$$?; [ $$s -eq 0 ] || [ $$s -eq 7 ] || exit $$s

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	ninja -C $(BUILD) bench

# What is still a stand-in, by subsystem, and the calls not built yet.
standins:
	@./scripts/standins.sh

clean:
	rm -rf $(BUILD)
