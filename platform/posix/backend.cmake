# POSIX backend: the system's threads and OpenSSL's libcrypto.
find_package(Threads REQUIRED)
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  message(FATAL_ERROR "OpenSSL's headers are missing: install libssl-dev")
endif()
target_sources(quillmar_core PRIVATE
  platform/posix/process.cpp
  platform/posix/folders.cpp
  platform/posix/files.cpp
  platform/posix/digests.cpp
  platform/posix/read_ahead.cpp
  platform/posix/long_path.cpp)
target_link_libraries(quillmar_core PUBLIC OpenSSL::Crypto Threads::Threads)
