// PC Card services used by the start-up sequence.
//
// STAND-IN: kernel/pccard/standins.cpp provides these until card services,
// the i82365 socket driver, driver services and the card drivers arrive; they
// then replace that file and keep these declarations.
#ifndef _TAMRO_PCCARD_H
#define _TAMRO_PCCARD_H

extern "C" {
int ds_init(void);

int init_pcmcia_cs(void); // initcall 14
int init_i82365(void);    // initcall 15
int init_ide_cs(void);    // initcall 16
int init_pcnet_cs(void);  // initcall 17
}

#endif
