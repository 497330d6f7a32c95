# Entry points for people and CI. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: setup build run test test-unit test-asan test-tsan fuzz windows-check windows bench soak clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON $(CMAKE_FLAGS)
	ninja -C $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kestrelvane local

test: build
	bash scripts/test.sh

bench: build
	bash bench/terminal_frames.sh $(BUILD)
	bash bench/profiles.sh $(BUILD)
	bash bench/local_session.sh $(BUILD)
	bash bench/serial.sh $(BUILD)
	bash bench/telnet.sh $(BUILD)
	bash bench/ssh.sh $(BUILD)
	bash bench/sftp_transfer.sh $(BUILD)
	bash bench/resumable_download.sh $(BUILD)
	bash bench/sftp_tree.sh $(BUILD)
	bash bench/tunnel.sh $(BUILD)
	bash bench/mosh.sh $(BUILD)
	bash bench/s3_transfer.sh $(BUILD)
	bash bench/vnc.sh $(BUILD)
	bash bench/monitor.sh $(BUILD)

# The end-to-end tests repeated until one fails, in the normal and the TSan build: a test whose
# outcome depends on timing shows here. Not part of `make test`.
SOAK_REPEAT ?= 20
SOAK_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
soak: build
	cd $(BUILD) && ctest -L e2e --repeat until-fail:$(SOAK_REPEAT) -j $(SOAK_JOBS) --timeout 600 --output-on-failure
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_WERROR=ON -DKV_TSAN=ON -DKV_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -L e2e --repeat until-fail:$(SOAK_REPEAT) -j $(SOAK_JOBS) --timeout 600 --output-on-failure

# The Windows binaries, cross-built: build-windows/kestrelvane-core.exe and kestrelvane.exe.
windows:
	bash scripts/setup.sh windows
	JOBS=$(JOBS) bash scripts/windows-build.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
