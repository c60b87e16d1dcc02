# Cross toolchain for the TM4C123GH6PM (Cortex-M4F): Debian's arm-none-eabi GCC
# with picolibc. Selected by the tm4c123 preset; the chip build then includes
# cmake/chip.cmake, which links each image with startup/tm4c123gh6pm.ld.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)

# Nothing can run on the build machine, so CMake's compiler checks build a
# library instead of a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(PHS_CHIP_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
# -g puts source lines in the ELF for `./phstation debug`; the flashed bytes
# do not change.
set(PHS_CHIP_COMMON_FLAGS
    "--specs=picolibc.specs ${PHS_CHIP_CPU_FLAGS} -Os -g -ffunction-sections -fdata-sections \
-Wall -Wextra -Wundef -Werror")

set(CMAKE_C_FLAGS_INIT "${PHS_CHIP_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${PHS_CHIP_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "--specs=picolibc.specs ${PHS_CHIP_CPU_FLAGS}")
# A link gets the compile flags too, and with them --specs=picolibc.specs,
# which must not be named twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections")

# Headers and libraries come from the cross toolchain only.
set(CMAKE_FIND_ROOT_PATH /usr/lib/picolibc/arm-none-eabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
