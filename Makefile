# Front door: `make demo` and `make test`. Both set up, build, then run.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The C++ tests once more built with clang, once more under ASan and UBSan, and the fuzzing
# build (clang, libFuzzer).
CLANG_DIR ?= build-clang
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# The clang and sanitizer builds read the Release build's torchvision exports (gigabytes) in place
# of making their own.
SHARED_EXPORTS = CLS_PRED_TORCHVISION_EXPORTS=$(abspath $(BUILD_DIR))/torchvision_exports
SANITIZE = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined

# The Release tests once more with another engine than native as the process default (CLS_PRED_ENGINE);
# tests that run no network, or name their engines, are left out.
ENGINE ?= onnx
ENGINE_TESTS_SKIPPED = ^(include_order|docs_commands|torchvision_preprocessing|install_and_find_package|slurm_shards_and_merge|report_page_browser|engines_agree|show_img[.]window_under_xvfb|torchvision/.*)$$

.PHONY: all deps build demo install package test test-engine test-clang test-asan test-package fuzz bench clean

all: build

deps:
	@./scripts/install-deps
	@./scripts/install-peers

$(BUILD_DIR)/Makefile: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/Makefile
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@./scripts/run-demo $(BUILD_DIR)

# The tool, its manual page and bash completion, the library and the Python module under PREFIX
# (default /usr/local; DESTDIR is honoured).
install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package $(BUILD_DIR)/cls-pred_<version>_<arch>.deb (CPack).
package: build
	cmake --build $(BUILD_DIR) --target package

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-engine ENGINE=onnx
	@$(MAKE) --no-print-directory test-engine ENGINE=caffe
	@$(MAKE) --no-print-directory test-clang
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-package

test-engine: build
	cd $(BUILD_DIR) && CLS_PRED_ENGINE=$(ENGINE) ctest --output-on-failure -j $(JOBS) -E '$(ENGINE_TESTS_SKIPPED)'

# The Python module, the Slurm cluster, the install test, the engines' agreement, the window under
# Xvfb and ONNX Runtime on the converted shared models are left to the GCC build.
test-clang: deps
	cmake -S . -B $(CLANG_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)
	cmake --build $(CLANG_DIR) -j $(JOBS) --target cls_pred_tests cls_pred_cli show_img_helper cls_pred_make_demo
	cd $(CLANG_DIR) && $(SHARED_EXPORTS) ctest --output-on-failure -j $(JOBS) -E '^(python_tests|docs_commands|torchvision_preprocessing|slurm_shards_and_merge|slurm_cluster_loses_a_node|install_and_find_package|engines_agree|show_img[.]window_under_xvfb|shared/onnx_real_models[.].*)$$'

# Installs the package, tries it and removes it again: needs root, says so and passes otherwise.
test-package: package
	./tests/package/run-package-test $(BUILD_DIR)

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$(SANITIZE)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE)" \
	  "-DCMAKE_MODULE_LINKER_FLAGS=$(SANITIZE)" $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS) --target cls_pred_tests cls_pred_cli show_img_helper cls_pred_make_demo
	$(SHARED_EXPORTS) ./tests/sanitizer/run-tests $(ASAN_DIR) $(JOBS)

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCLS_PRED_FUZZ=ON \
	  -DBUILD_TESTING=OFF "-DCMAKE_CXX_FLAGS=$(SANITIZE) -fsanitize=fuzzer-no-link" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE)"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target cls_pred_fuzz_targets
	./fuzz/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	@if [ -x $(BUILD_DIR)/bin/cls_pred_bench ]; then $(BUILD_DIR)/bin/cls_pred_bench; \
	else echo "bench: no benchmarks built yet"; fi
	/usr/bin/python3 bench/report_load.py $(BUILD_DIR)/bin/cls_pred
	/usr/bin/python3 bench/scale.py $(BUILD_DIR)/bin/cls_pred
	/usr/bin/python3 bench/startup.py $(BUILD_DIR)/bin/cls_pred

clean:
	rm -rf $(BUILD_DIR) $(CLANG_DIR) $(ASAN_DIR) $(FUZZ_DIR)
