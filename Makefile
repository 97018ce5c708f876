# Front door: `make run` boots the kernel in the emulator, `make test` runs
# every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
BOOT ?=
EMUFLAGS ?=

.PHONY: all deps configure build run test bench standins clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@ninja -C $(BUILD)

run: build
	$(BUILD)/emulator/tamro-emu --realtime $(EMUFLAGS) $(BUILD)/tamro.elf $(BOOT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	ninja -C $(BUILD) bench

# What is still a stand-in, by subsystem, and the calls not built yet.
standins:
	@./scripts/standins.sh

clean:
	rm -rf $(BUILD)
