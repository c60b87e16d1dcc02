// The probe firmware's programs (tests/probe_image.cpp), which the simulated
// board's own tests start by writing one to the probe's `probe_program`.
#pragma once

enum class ProbeProgram : int {
  kNone = 0,
  kBringUpThenBurst = 1,             // a full bring-up, then puts that do not wait
  kTransmitPinNotRouted = 2,         // the burst with the transmit pin left unrouted
  kRoutedNeverConfigured = 3,        // pins routed, the UART never configured
  kReceiveInterrupts = 4,            // receive interrupts into the handler
  kDelayAnInterruptBreaks = 5,       // a 1 s delay that an interrupt breaks into
  kPollThenMarkLed = 6,              // poll the status until a byte, then the LED
  kLedBeforeAndAfterOutput = 7,      // the LED before and after its pin is an output
  kPortWithClockOff = 8,             // touching a port whose clock is off
  kSensorLinkDefaultHandler = 9,     // the sensor link's interrupt, default handler
  kPutToAStoppedTransmitter = 10,    // a put that waits for a transmitter never run
  kPinMuxReadBack = 11,              // seed a port's pin mux, configure, read it back
  kPinMuxCodesThenPuts = 12,         // the operator link with the test's codes, two puts
  kPortFWritesReadBack = 13,         // port F's data seeded, then writes read back whole
  kSystemClockWords = 14,            // the clock at reset, after the clock word and RCC2
  kStatusBeforeAndAfterUnmask = 15,  // raw and masked status of a waiting byte
};
