/* Serial interface unit: a 16550-compatible UART, eight byte registers at
 * consecutive addresses (no register spacing), reached uncached. Plain
 * constants, no dependencies. */
#ifndef _VR41XX_SIU_H
#define _VR41XX_SIU_H

#define VR41XX_SIU_BASE 0x0c000000  /* register 0 */
#define VR41XX_SIU_START 0x0c000008 /* written 0 each time a line starts */
#define VR41XX_SIU_IRQ 17           /* level-1 bit 9 */
#define VR41XX_SIU_BAUD_BASE 1152000 /* 18.432 MHz input clock / 16 */

/* Register numbers (byte offsets). */
#define UART_RX 0  /* receive buffer (read) */
#define UART_TX 0  /* transmit holding (write) */
#define UART_DLL 0 /* divisor low byte, with LCR_DLAB */
#define UART_IER 1
#define UART_DLM 1 /* divisor high byte, with LCR_DLAB */
#define UART_IIR 2 /* read */
#define UART_FCR 2 /* write */
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7

#define IER_RDI 0x01  /* received data */
#define IER_THRI 0x02 /* transmitter holding empty */
#define IER_RLSI 0x04 /* receiver line status */
#define IER_MSI 0x08  /* modem status */

#define IIR_NO_INT 0x01

#define FCR_ENABLE 0x01
#define FCR_CLEAR_RCVR 0x02
#define FCR_CLEAR_XMIT 0x04
#define FCR_TRIGGER_1 0x00
#define FCR_TRIGGER_8 0x80

#define LCR_WLEN5 0x00
#define LCR_WLEN6 0x01
#define LCR_WLEN7 0x02
#define LCR_WLEN8 0x03
#define LCR_STOP2 0x04
#define LCR_PARITY 0x08
#define LCR_EPAR 0x10
#define LCR_SPAR 0x20
#define LCR_SBC 0x40  /* set break */
#define LCR_DLAB 0x80 /* divisor latch access */

#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_OUT1 0x04
#define MCR_OUT2 0x08
#define MCR_LOOP 0x10

#define LSR_DR 0x01   /* data ready */
#define LSR_OE 0x02   /* overrun */
#define LSR_PE 0x04   /* parity error */
#define LSR_FE 0x08   /* framing error */
#define LSR_BI 0x10   /* break */
#define LSR_THRE 0x20 /* transmit holding empty */
#define LSR_TEMT 0x40 /* transmitter empty */
#define LSR_ERRORS (LSR_OE | LSR_PE | LSR_FE | LSR_BI)

#define MSR_DCTS 0x01
#define MSR_DDSR 0x02
#define MSR_TERI 0x04
#define MSR_DDCD 0x08
#define MSR_ANY_DELTA 0x0f
#define MSR_CTS 0x10
#define MSR_DSR 0x20
#define MSR_RI 0x40
#define MSR_DCD 0x80

#endif
