# The two commands of the README, plus the sanitizer, benchmark and fuzz smoke runs and the
# plain (preset-less) build that packagers use.
.PHONY: demo test asan tsan bench deps fuzz plain

deps:
	@scripts/install-deps

demo: deps
	@cmake --preset release >/dev/null && cmake --build --preset release
	@scripts/demo

test: deps
	@cmake --preset release >/dev/null && cmake --build --preset release
	@ctest --preset release

asan: deps
	@cmake --preset asan >/dev/null && cmake --build --preset asan
	@ctest --preset asan

tsan: deps
	@cmake --preset tsan >/dev/null && cmake --build --preset tsan
	@ctest --preset tsan

bench: deps
	@cmake --preset release >/dev/null && cmake --build --preset release
	@scripts/bench

fuzz: deps
	@scripts/fuzz-smoke

plain: deps
	@scripts/plain-build
