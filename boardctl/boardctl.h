// SPDX-License-Identifier: Apache-2.0
/* The board-control library of the redundancy network boards: eight
 * operations, each taking the board address first. Results are 32-bit
 * signed; callers look only at those of SetSuperIsolate and GetLinkStatus. */
#ifndef BOARDCTL_H
#define BOARDCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Port numbers. */
#define BOARDCTL_PORT_LAN_A 4
#define BOARDCTL_PORT_LAN_B 6
#define BOARDCTL_PORT_INTERLINK 7

int32_t SetSuperIsolate(uint8_t boardAddress, uint8_t port);
int32_t UseTwinLan(uint8_t boardAddress);  /* into PRP operation */
int32_t UseRingLan(uint8_t boardAddress);  /* into HSR operation */
int32_t SetLinkSpeedMode(uint8_t boardAddress);
int32_t InvertFiberSDFromPin(uint8_t boardAddress);
int32_t GetLinkStatus(uint8_t boardAddress, uint8_t port); /* non-zero: the port has link */
int32_t ConfigureGpioMode(uint8_t boardAddress, int32_t ledValue);
int32_t SetLedValue(uint8_t boardAddress, int32_t ledValue);

#ifdef __cplusplus
}
#endif

#endif
