# The two commands of a fresh machine:
#   make demo   install what is missing, build, run the main job (NP processes)
#   make test   install what is missing, build, run every test
NP ?= 2

.PHONY: setup demo test
setup:
	@scripts/setup.sh

demo: setup
	@NP=$(NP) HOSTFILE=$(HOSTFILE) scripts/demo.sh $(ARGS)

test: setup
	@scripts/test.sh
