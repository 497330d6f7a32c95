# Entry points for people and CI. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: setup build run test test-unit test-asan test-tsan fuzz windows-check bench clean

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

clean:
	rm -rf build build-asan build-tsan build-fuzz
