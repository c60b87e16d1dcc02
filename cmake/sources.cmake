# What each firmware image is built from; shared by the host and chip builds.

set(BRIDGE_SOURCES
  app/state.cpp
  app/texts.cpp
  app/main.cpp
  app/transmit.cpp
  app/uart_send.cpp
  app/activity_led.cpp
  app/reader.cpp
  app/menu.cpp
  app/reading.cpp
  app/format.cpp
  app/text_value.cpp
  app/dispatcher.cpp
)
set(CONSOLE_SOURCES
  console/tarnwick.cpp
  app/uart_send.cpp
  app/activity_led.cpp
)
set(STARTUP_SOURCES startup/vectors.cpp)
# The chip backend's driver-library routines written at register level, which
# the host build's images run on the simulated board's registers.
set(BOARD_REGISTER_SOURCES board/chip/driverlib.cpp board/chip/uart_int_status.cpp)

set(PHS_IMAGES bridge_image quellor tarnwick)

# Sources and compile definitions of one image: the application module with its
# edition, and the start-up module with the image's binding of interrupt 22.
function(phs_image_parts image out_sources out_definitions)
  if(image STREQUAL "bridge_image")
    set(sources ${BRIDGE_SOURCES})
    set(defs BRIDGE_CONVERTING=0 STARTUP_SENSOR_LINK_HANDLER=IntDefaultHandler)
  elseif(image STREQUAL "quellor")
    set(sources ${BRIDGE_SOURCES})
    set(defs BRIDGE_CONVERTING=1 STARTUP_SENSOR_LINK_HANDLER=UARTIntHandler)
  elseif(image STREQUAL "tarnwick")
    set(sources ${CONSOLE_SOURCES})
    set(defs STARTUP_SENSOR_LINK_HANDLER=IntDefaultHandler)
  else()
    message(FATAL_ERROR "unknown image ${image}")
  endif()
  set(${out_sources} ${sources} ${STARTUP_SOURCES} PARENT_SCOPE)
  set(${out_definitions} ${defs} PARENT_SCOPE)
endfunction()
