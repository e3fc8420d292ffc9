# Two entry points for a fresh Debian 12 machine:
#   make run    set everything up, build the bundle and start it
#   make test   set everything up and run the whole test suite (normal and sanitizer builds)
.PHONY: run test setup build clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build

run: build
	build/Orvant.app/Contents/MacOS/Orvant

test: setup
	bash scripts/run-tests

clean:
	rm -rf build build-asan
