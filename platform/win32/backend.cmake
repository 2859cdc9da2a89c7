# Win32 backend: kernel, shell (argument splitting, path canonicalisation),
# CryptoAPI from advapi32, and ntdll for opens relative to a held folder.
target_sources(quillmar_core PRIVATE
  platform/win32/process.cpp
  platform/win32/folders.cpp
  platform/win32/files.cpp
  platform/win32/digests.cpp
  platform/win32/console.cpp
  platform/win32/long_path.cpp)
target_compile_definitions(quillmar_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(quillmar_core PUBLIC shlwapi shell32 advapi32 ntdll)
# One self-contained program: no libgcc, libstdc++ or winpthread DLL beside it.
target_link_options(quillmar_core INTERFACE -static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
