# The two commands of a fresh machine:
#   make demo   install what is missing, build, run the main job (NP processes)
#   make test   install what is missing, build, run every test
# Without an NVIDIA driver, make setup and make demo build the CPU-only
# variant (no CUDA or NCCL packages); make test builds the GPU variant, whose
# device paths it tests on a stand-in device.  CUDA=AUTO|ON|OFF chooses the
# variant; on a machine with NVIDIA GPUs add GPU=1 (TensorFlow's GPU wheel).
# See scripts/setup.sh.
NP ?= 2

.PHONY: setup demo test
setup:
	@CUDA=$(CUDA) GPU=$(GPU) scripts/setup.sh

demo: setup
	@NP=$(NP) HOSTFILE=$(HOSTFILE) scripts/demo.sh $(ARGS)

test:
	@CUDA=$(CUDA) GPU=$(GPU) scripts/setup.sh --test
	@scripts/test.sh
