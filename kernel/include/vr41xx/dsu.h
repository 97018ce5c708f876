/* Deadman switch unit: writing 1 to its three registers, the highest
 * first, arms it, and it resets the machine. */
#ifndef _VR41XX_DSU_H
#define _VR41XX_DSU_H

#define VR41XX_DSU_BASE 0x0b0000e0
#define VR41XX_DSU_REG(n) (VR41XX_DSU_BASE + 2 * (n)) /* n = 0, 1, 2 */
#define VR41XX_DSU_NREGS 3

#endif
