# The two commands of a fresh machine:
#   make demo   install what is missing, build, run the main job (NP processes)
#   make test   install what is missing, build, run every test
# On a machine with NVIDIA GPUs add GPU=1 (TensorFlow's GPU wheel); CUDA=OFF
# builds the CPU-only variant (see scripts/setup.sh).
NP ?= 2

.PHONY: setup demo test
setup:
	@CUDA=$(CUDA) GPU=$(GPU) scripts/setup.sh

demo: setup
	@NP=$(NP) HOSTFILE=$(HOSTFILE) scripts/demo.sh $(ARGS)

test: setup
	@scripts/test.sh
