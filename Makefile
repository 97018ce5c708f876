# Front door: `make run` boots the kernel in the emulator, `make test` runs
# every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
BOOT ?=
EMUFLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

.PHONY: all deps configure build run run-fresh screen test bench standins clean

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

# The source's date first: a new SOURCE_DATE_EPOCH (or commit) rewrites the
# stamp, and ninja then re-runs CMake for the kernel's version line and
# rebuilds what carries the date, in this same build.
DATE_STAMP = cmake -DSOURCE=. -DOUT=$(BUILD)/source_date_epoch -P cmake/source-date.cmake

build: deps $(BUILD)/build.ninja
	@$(DATE_STAMP)
	@ninja -C $(BUILD)

# Only what it runs: the emulator, the kernel image and the root disk (ext2
# on hda1, its /sbin/init runs the shell on the serial line; BOOT=poweroff
# ends the run). The machine boots read-write from a working copy of the
# build's root disk, made when missing and kept across runs as a device
# keeps its disk, so the build's own image stays as built; `make run-fresh`
# starts from a new copy. Quitting (Ctrl-A x, status 7) is how an
# interactive run usually ends, not a failure. With a display (DISPLAY or
# WAYLAND_DISPLAY set) a window shows the LCD and takes keys and the mouse.
RUN_DISK = $(BUILD)/run/root.img
run: deps $(BUILD)/build.ninja
	@$(DATE_STAMP)
	@ninja -C $(BUILD) emulator/tamro-emu tamro.elf root_image
	@mkdir -p $(dir $(RUN_DISK))
	@if [ ! -f $(RUN_DISK) ]; then cp $(BUILD)/rootfs/root.img $(RUN_DISK); \
	  echo "make run: $(RUN_DISK) is a new copy of the build's root disk"; \
	elif [ $(BUILD)/rootfs/root.img -nt $(RUN_DISK) ]; then \
	  echo "make run: $(RUN_DISK) is older than the build's root disk (make run-fresh starts from that)"; fi
	$(BUILD)/emulator/tamro-emu --realtime $(if $(DISPLAY)$(WAYLAND_DISPLAY),--display sdl) --klog file:$(dir $(RUN_DISK))klog.txt --disk $(RUN_DISK) $(EMUFLAGS) \
	  $(BUILD)/tamro.elf root=/dev/hda1 rw $(BOOT); \
	  s=$$?; [ $$s -eq 0 ] || [ $$s -eq 7 ] || exit $$s

run-fresh:
	rm -f $(RUN_DISK)
	@$(MAKE) --no-print-directory run

# docs/screen.png, README's picture: the LCD of the product boot (make
# run's image and words, on a snapshot of the root disk) 12 emulated
# seconds in, when the boot has settled; the same build gives the same bytes.
screen: deps $(BUILD)/build.ninja
	@$(DATE_STAMP)
	@ninja -C $(BUILD) emulator/tamro-emu tamro.elf root_image
	@$(BUILD)/emulator/tamro-emu --klog none --serial file:/dev/null --snapshot --disk $(BUILD)/rootfs/root.img \
	  --max-seconds 12 --screenshot docs/screen.png --quiet $(BUILD)/tamro.elf root=/dev/hda1 rw 2>/dev/null; \
	  s=$$?; [ $$s -eq 3 ] || { echo "make screen: the run ended with status $$s"; exit 1; }
	@echo "make screen: docs/screen.png"

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	@./scripts/install-deps.sh --bench
	ninja -C $(BUILD) bench

# What is still a stand-in, by subsystem, and the calls not built yet.
standins:
	@./scripts/standins.sh

clean:
	rm -rf $(BUILD)
