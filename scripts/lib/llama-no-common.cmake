# Injected into llama.cpp's own CMake project when scripts/setup builds
# llama-cpp-python (CMAKE_PROJECT_llama.cpp_INCLUDE): the "common" library
# of llama.cpp's tools (argument parsing, chat templates, downloads) is left
# out. The Python package loads libllama and ggml only, and without the
# multimodal library nothing links "common"; it was half of the build.
set(LLAMA_BUILD_COMMON OFF CACHE BOOL "llama.cpp: build the tools' common library" FORCE)
