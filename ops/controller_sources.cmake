# The controller's sources (no TensorFlow): the op library compiles them with
# the rest of ops/; its tests and the agreement benchmark build them alone.
# QEL_CONTROLLER_SOURCES: without a transport; QEL_CONTROLLER_MPI_SOURCES: MPI's.
set(QEL_CONTROLLER_SOURCES
    ${PROJECT_SOURCE_DIR}/ops/controller.cc ${PROJECT_SOURCE_DIR}/ops/coordinator.cc
    ${PROJECT_SOURCE_DIR}/ops/driver.cc ${PROJECT_SOURCE_DIR}/ops/name_cache.cc ${PROJECT_SOURCE_DIR}/ops/stall.cc)
set(QEL_CONTROLLER_MPI_SOURCES ${QEL_CONTROLLER_SOURCES} ${PROJECT_SOURCE_DIR}/ops/mpi_transport.cc)
