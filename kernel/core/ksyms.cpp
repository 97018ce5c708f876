// The symbols the kernel exports to modules: what a driver, file system or
// program format built as a module links against. Each EXPORT_SYMBOL puts
// a {value, name} record in __ksymtab; kernel_module carries the table.
#include <asm/checksum.h>
#include <asm/cpuinfo.h>
#include <asm/irq.h>
#include <asm/mmu.h>
#include <asm/semaphore.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <tamro/bad_inode.h>
#include <tamro/binfmt.h>
#include <tamro/blkdev.h>
#include <tamro/block.h>
#include <tamro/block_dev.h>
#include <tamro/board.h>
#include <tamro/buffer.h>
#include <tamro/capability.h>
#include <tamro/chardevs.h>
#include <tamro/console.h>
#include <tamro/devices.h>
#include <tamro/dma.h>
#include <tamro/fasync.h>
#include <tamro/file.h>
#include <tamro/filesystems.h>
#include <tamro/fs.h>
#include <tamro/generic_file.h>
#include <tamro/genhd.h>
#include <tamro/ide.h>
#include <tamro/init.h>
#include <tamro/iobuf.h>
#include <tamro/kernel.h>
#include <tamro/keyboard.h>
#include <tamro/kiu.h>
#include <tamro/locks.h>
#include <tamro/mm.h>
#include <tamro/mm_areas.h>
#include <tamro/module.h>
#include <tamro/mount.h>
#include <tamro/msdos_fs.h>
#include <tamro/namei.h>
#include <tamro/netdevice.h>
#include <tamro/nls.h>
#include <tamro/open.h>
#include <tamro/pagemap.h>
#include <tamro/personality.h>
#include <tamro/pgtable.h>
#include <tamro/poll.h>
#include <tamro/proc_fs.h>
#include <tamro/random.h>
#include <tamro/rd.h>
#include <tamro/resource.h>
#include <tamro/sched.h>
#include <tamro/scheduler.h>
#include <tamro/signal.h>
#include <tamro/skbuff.h>
#include <tamro/slab.h>
#include <tamro/sock.h>
#include <tamro/softirq.h>
#include <tamro/sound.h>
#include <tamro/string.h>
#include <tamro/swap.h>
#include <tamro/sysinfo.h>
#include <tamro/task_memory.h>
#include <tamro/terminal.h>
#include <tamro/timer.h>
#include <tamro/timex.h>
#include <tamro/tty.h>
#include <tamro/utsname.h>
#include <tamro/vmalloc.h>
#include <tamro/vt.h>
#include <tamro/wait.h>

// The kernel log and panics.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(panic);

// Strings and formatting.
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsprintf);
EXPORT_SYMBOL(vsnprintf);
EXPORT_SYMBOL(simple_strtoul);
// A compiler may emit calls to memcpy, memset, memmove and memcmp by itself, for instance for a
// structure assignment or a zeroed local. A module can therefore need these four although its
// source names none of them.
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strncmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strnlen);
EXPORT_SYMBOL(strcpy);
EXPORT_SYMBOL(strncpy);
EXPORT_SYMBOL(strcat);
EXPORT_SYMBOL(strchr);
EXPORT_SYMBOL(strrchr);
EXPORT_SYMBOL(strstr);

// Memory.
EXPORT_SYMBOL(kmalloc);
// Unloading a module gives back just its own image: free_module_record runs the cleanup function
// and then vfree on the record. Blocks a module took from kmalloc, vmalloc, the page calls or a
// cache stay allocated unless its cleanup returns them, so a module needs the freeing calls as
// much as the allocating ones.
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vfree);
EXPORT_SYMBOL(__get_free_pages);
EXPORT_SYMBOL(free_pages);
EXPORT_SYMBOL(kmem_cache_create);
EXPORT_SYMBOL(kmem_cache_destroy);
EXPORT_SYMBOL(kmem_cache_alloc);
EXPORT_SYMBOL(kmem_cache_free);

// User memory: the routines the inline accessors call.
EXPORT_SYMBOL(__copy_user);
EXPORT_SYMBOL(__bzero);
EXPORT_SYMBOL(__strncpy_from_user_asm);
EXPORT_SYMBOL(__strnlen_user_asm);

// Devices, file systems and program formats.
EXPORT_SYMBOL(register_chrdev);
// A registration hands the kernel pointers into the module's image, and that image is freed once
// the cleanup function has returned. So a module that registers something from this group must
// take it back in its cleanup with the matching unregister call, or the kernel is left calling
// into freed memory.
EXPORT_SYMBOL(unregister_chrdev);
EXPORT_SYMBOL(register_blkdev);
EXPORT_SYMBOL(unregister_blkdev);
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);
EXPORT_SYMBOL(register_binfmt);
EXPORT_SYMBOL(unregister_binfmt);
EXPORT_SYMBOL(register_exec_domain);
EXPORT_SYMBOL(unregister_exec_domain);
EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(unregister_console);
EXPORT_SYMBOL(create_proc_entry);
EXPORT_SYMBOL(fasync_helper);
EXPORT_SYMBOL(kill_fasync);
EXPORT_SYMBOL(__pollwait);
EXPORT_SYMBOL(fget);
EXPORT_SYMBOL(fput);
EXPORT_SYMBOL(filp_open);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(iput);
EXPORT_SYMBOL(dput);
EXPORT_SYMBOL(tq_disk);

// Interrupts, DMA channels and resources.
EXPORT_SYMBOL(request_irq);
EXPORT_SYMBOL(free_irq);
EXPORT_SYMBOL(disable_irq);
EXPORT_SYMBOL(enable_irq);
EXPORT_SYMBOL(request_dma);
EXPORT_SYMBOL(free_dma);
// Success is 0, as reserve_option in init.cpp relies on. A claim collides with the ranges set
// aside at boot when it is made under the same root: reserve= puts a start of 0x300 under
// ioport_resource and one of 0x10000 under iomem_resource, because the limit is 0xffff. Both roots
// are exported below.
EXPORT_SYMBOL(request_resource);
EXPORT_SYMBOL(release_resource);

// Sleeping, waking, timers and time.
EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(schedule_timeout);
EXPORT_SYMBOL(__wake_up);
// A task asleep inside module code still has to return there. Deleting a module looks at its refs
// list and at usecount or can_unload, not at who is sleeping, so the module must hold its count up
// for as long as a task may sleep in it.
EXPORT_SYMBOL(sleep_on);
EXPORT_SYMBOL(interruptible_sleep_on);
EXPORT_SYMBOL(interruptible_sleep_on_timeout);
EXPORT_SYMBOL(add_wait_queue);
EXPORT_SYMBOL(remove_wait_queue);
EXPORT_SYMBOL(__down);
EXPORT_SYMBOL(__down_interruptible);
EXPORT_SYMBOL(__down_trylock);
EXPORT_SYMBOL(__up);
EXPORT_SYMBOL(add_timer);
// A pending timer keeps the address of its function, so a module must take its timers off before
// its cleanup ends. arm_real_timer in itimer.cpp shows the order for setting one: data, function
// and expires first, add_timer last.
EXPORT_SYMBOL(del_timer);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(tasklet_init);
EXPORT_SYMBOL(tasklet_schedule);
// What is exported is the address of the counter, so a module reads the current tick and not a
// copy. The counter wraps, so times are compared by signed difference, as real_timer_left does:
// expires 5 against jiffies 0xfffffffb gives 10 ticks to go.
EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(xtime);
EXPORT_SYMBOL(do_gettimeofday);
EXPORT_SYMBOL(register_reboot_notifier);
EXPORT_SYMBOL(unregister_reboot_notifier);

// Processes, signals and privilege.
EXPORT_SYMBOL(kernel_thread);
EXPORT_SYMBOL(kill_proc);
EXPORT_SYMBOL(send_sig);
EXPORT_SYMBOL(force_sig);
EXPORT_SYMBOL(capable);

// Caches (new code is written back through these) and modules.
EXPORT_SYMBOL(cpu_cache_hooks);
// Looks a name up at run time, a null module name meaning any module, and gives 0 when nothing
// matches. It raises no use count, so the caller must see to it that the owner of the address
// stays loaded.
EXPORT_SYMBOL(get_module_symbol);

// Processes, signals, time, resources and modules.
EXPORT_SYMBOL(__check_region);
EXPORT_SYMBOL(__release_region);
EXPORT_SYMBOL(__request_region);
EXPORT_SYMBOL(access_task_memory);
EXPORT_SYMBOL(bh_task_vec);
EXPORT_SYMBOL(console_loglevel);
EXPORT_SYMBOL(flush_signals);
EXPORT_SYMBOL(get_fast_time);
EXPORT_SYMBOL(handle_ctrl_alt_del);
EXPORT_SYMBOL(in_group_p);
EXPORT_SYMBOL(iomem_resource);
EXPORT_SYMBOL(ioport_resource);
EXPORT_SYMBOL(kill_pg);
EXPORT_SYMBOL(list_dma_channels);
EXPORT_SYMBOL(list_exec_domains);
EXPORT_SYMBOL(list_resources);
// This is the head pointer itself, which changes as modules come and go. module_sem is private to
// module.cpp, so a module that walks the list does so without the lock. The walk ends at the
// record whose next is null, the kernel's own.
EXPORT_SYMBOL(module_list);
EXPORT_SYMBOL(nr_running);
EXPORT_SYMBOL(pgrp_is_orphaned);
EXPORT_SYMBOL(pgrp_session);
EXPORT_SYMBOL(print_task_states);
EXPORT_SYMBOL(register_softirq);
EXPORT_SYMBOL(securebits);
EXPORT_SYMBOL(softirq_state);
EXPORT_SYMBOL(syslog_control);
EXPORT_SYMBOL(system_utsname);
EXPORT_SYMBOL(tasklet_hi_vec);
EXPORT_SYMBOL(timer_active);
EXPORT_SYMBOL(timer_table);
EXPORT_SYMBOL(timer_tick);
EXPORT_SYMBOL(tq_scheduler);
EXPORT_SYMBOL(tq_timer);

// The processor and the boot.
EXPORT_SYMBOL(ROOT_DEV);
EXPORT_SYMBOL(cpuinfo_proc_read);
EXPORT_SYMBOL(flush_tlb_range);
EXPORT_SYMBOL(get_options);
EXPORT_SYMBOL(get_wchan);
EXPORT_SYMBOL(high_memory);
EXPORT_SYMBOL(ide_ops);
EXPORT_SYMBOL(kernel_version_banner);
EXPORT_SYMBOL(loops_per_sec);
EXPORT_SYMBOL(si_meminfo);

// The board: interrupts, clock, keyboard unit, sound core.
EXPORT_SYMBOL(event);
EXPORT_SYMBOL(interrupts_proc_read);
EXPORT_SYMBOL(mips_io_port_base);
EXPORT_SYMBOL(probe_irq_off);
EXPORT_SYMBOL(probe_irq_on);
EXPORT_SYMBOL(register_sound_dsp);
EXPORT_SYMBOL(register_sound_mixer);
EXPORT_SYMBOL(register_sound_special);
EXPORT_SYMBOL(rtc_epoch_offset);
EXPORT_SYMBOL(setup_irq_action);
EXPORT_SYMBOL(sound);
EXPORT_SYMBOL(vr41xx_get_elapsed_seconds);
EXPORT_SYMBOL(vr41xx_kiu_getkeycode);
EXPORT_SYMBOL(vr41xx_kiu_init);
EXPORT_SYMBOL(vr41xx_kiu_leds);
EXPORT_SYMBOL(vr41xx_kiu_translate);
EXPORT_SYMBOL(vr41xx_kiu_unexpected_up);
EXPORT_SYMBOL(vr41xx_set_elapsed_seconds);
EXPORT_SYMBOL(vr41xx_timer_interrupt);

// Strings, numbers and checksums.
EXPORT_SYMBOL(csum_partial);
EXPORT_SYMBOL(csum_partial_copy_from_user);
EXPORT_SYMBOL(simple_strtol);

// Memory and the page cache.
EXPORT_SYMBOL(do_generic_file_read);
// Names are compared as plain text, letter for letter. A function has to be declared with C
// linkage: otherwise the table would list the plain name while a module compiled as C++ asks for
// the mangled one.
EXPORT_SYMBOL(find_vma);
EXPORT_SYMBOL(generic_buffer_fdatasync);
EXPORT_SYMBOL(generic_file_mmap);
EXPORT_SYMBOL(generic_file_read);
EXPORT_SYMBOL(generic_file_write);
EXPORT_SYMBOL(grab_cache_page);
EXPORT_SYMBOL(is_swap_device);
EXPORT_SYMBOL(kfree_s);
EXPORT_SYMBOL(map_user_kiobuf);
EXPORT_SYMBOL(mem_map);
EXPORT_SYMBOL(nr_async_pages);
EXPORT_SYMBOL(remap_page_range);
EXPORT_SYMBOL(si_swapinfo);
EXPORT_SYMBOL(slabinfo_read);
EXPORT_SYMBOL(swaps_read);
EXPORT_SYMBOL(unmap_kiobuf);
EXPORT_SYMBOL(vread);
EXPORT_SYMBOL(zap_page_range);
EXPORT_SYMBOL(zeromap_page_range);

// The file-system core: inodes, names, buffers, block devices, partitions.
EXPORT_SYMBOL(__brelse);
EXPORT_SYMBOL(__invalidate_buffers);
// The order of the lines carries no meaning for a lookup: get_module_symbol compares one name
// after another until one matches, so no sorting is needed and a new name can go anywhere in the
// table.
EXPORT_SYMBOL(__open_namei);
EXPORT_SYMBOL(alloc_kiovec);
EXPORT_SYMBOL(bdevname);
EXPORT_SYMBOL(bdget);
EXPORT_SYMBOL(bdput);
EXPORT_SYMBOL(blkdev_get);
EXPORT_SYMBOL(blkdev_put);
EXPORT_SYMBOL(block_prepare_write);
EXPORT_SYMBOL(block_read_full_page);
EXPORT_SYMBOL(block_symlink);
EXPORT_SYMBOL(block_write_full_page);
EXPORT_SYMBOL(bmap);
EXPORT_SYMBOL(bread);
EXPORT_SYMBOL(brw_kiovec);
EXPORT_SYMBOL(check_disk_change);
EXPORT_SYMBOL(clear_inode);
EXPORT_SYMBOL(cont_prepare_write);
EXPORT_SYMBOL(d_alloc_root);
EXPORT_SYMBOL(d_delete);
EXPORT_SYMBOL(d_instantiate);
EXPORT_SYMBOL(d_invalidate);
EXPORT_SYMBOL(d_path);
EXPORT_SYMBOL(d_rehash);
EXPORT_SYMBOL(def_blk_fops);
EXPORT_SYMBOL(do_mknod);
EXPORT_SYMBOL(file_fsync);
EXPORT_SYMBOL(file_lock_table);
EXPORT_SYMBOL(file_move);
EXPORT_SYMBOL(files_lock);
EXPORT_SYMBOL(free_kiovec);
EXPORT_SYMBOL(fsync_dev);
EXPORT_SYMBOL(gendisk_head);
EXPORT_SYMBOL(generic_block_bmap);
EXPORT_SYMBOL(generic_commit_write);
EXPORT_SYMBOL(generic_read_dir);
EXPORT_SYMBOL(get_device_list);
EXPORT_SYMBOL(get_empty_filp);
EXPORT_SYMBOL(get_empty_inode);
EXPORT_SYMBOL(get_filesystem_info);
EXPORT_SYMBOL(get_filesystem_list);
EXPORT_SYMBOL(get_hardblocksize);
EXPORT_SYMBOL(get_hardsect_size);
EXPORT_SYMBOL(get_hash_table);
EXPORT_SYMBOL(get_locks_status);
EXPORT_SYMBOL(get_super);
EXPORT_SYMBOL(get_unused_fd);
EXPORT_SYMBOL(get_write_access);
EXPORT_SYMBOL(getblk);
EXPORT_SYMBOL(grok_partitions);
EXPORT_SYMBOL(iget4);
EXPORT_SYMBOL(igrab);
EXPORT_SYMBOL(init_special_inode);
EXPORT_SYMBOL(inode_change_ok);
EXPORT_SYMBOL(inode_setattr);
EXPORT_SYMBOL(insert_inode_hash);
EXPORT_SYMBOL(invalidate_inodes);
EXPORT_SYMBOL(is_bad_inode);
EXPORT_SYMBOL(is_subdir);
EXPORT_SYMBOL(iunique);
EXPORT_SYMBOL(kdevname);
EXPORT_SYMBOL(make_bad_inode);
EXPORT_SYMBOL(mark_buffer_dirty);
EXPORT_SYMBOL(nr_files);
// Long names cost room in the listings. This one has 29 characters: query_module takes 30 bytes
// for the text and 8 for its pair, and its line in /proc/ksyms is 8 digits, a space, the name and
// a newline, 39 bytes.
EXPORT_SYMBOL(page_symlink_inode_operations);
EXPORT_SYMBOL(permission);
EXPORT_SYMBOL(put_filp);
EXPORT_SYMBOL(put_unused_fd);
EXPORT_SYMBOL(refile_buffer);
EXPORT_SYMBOL(register_disk);
EXPORT_SYMBOL(set_blocksize);
EXPORT_SYMBOL(unlock_super);
EXPORT_SYMBOL(update_atime);
EXPORT_SYMBOL(vfs_follow_link);
EXPORT_SYMBOL(vfs_readlink);

// The block layer.
EXPORT_SYMBOL(blk_cleanup_queue);
EXPORT_SYMBOL(blk_dev);
EXPORT_SYMBOL(blk_init_queue);
EXPORT_SYMBOL(blk_ioctl);
EXPORT_SYMBOL(blk_queue_headactive);
EXPORT_SYMBOL(blk_size);
EXPORT_SYMBOL(blksize_size);
EXPORT_SYMBOL(end_that_request_first);
EXPORT_SYMBOL(end_that_request_last);
EXPORT_SYMBOL(hardsect_size);
EXPORT_SYMBOL(is_read_only);
EXPORT_SYMBOL(ll_rw_block);
EXPORT_SYMBOL(max_readahead);
EXPORT_SYMBOL(rd_doload);
EXPORT_SYMBOL(rd_image_start);
EXPORT_SYMBOL(rd_prompt);
EXPORT_SYMBOL(read_ahead);
EXPORT_SYMBOL(set_device_ro);

// IDE.
EXPORT_SYMBOL(ide_init);

// /proc.
EXPORT_SYMBOL(proc_mkdir);
EXPORT_SYMBOL(proc_symlink);
EXPORT_SYMBOL(proc_tty_register_driver);
EXPORT_SYMBOL(proc_tty_unregister_driver);
EXPORT_SYMBOL(remove_proc_entry);

// Character sets.
EXPORT_SYMBOL(load_nls);
EXPORT_SYMBOL(load_nls_default);
EXPORT_SYMBOL(unload_nls);
EXPORT_SYMBOL(utf8_mbstowcs);
EXPORT_SYMBOL(utf8_wcstombs);

// FAT, for the long-name file system.
EXPORT_SYMBOL(fat__get_entry);
// A module that calls code built into the kernel needs no entry for it in its deps array: the
// kernel's record keeps a usecount of 1 and the auto-clean pass stops before it. Were the FAT code
// a module itself, its users would have to list it, or it could be unloaded from under them.
EXPORT_SYMBOL(fat_add_entries);
EXPORT_SYMBOL(fat_attach);
EXPORT_SYMBOL(fat_brelse);
EXPORT_SYMBOL(fat_build_inode);
EXPORT_SYMBOL(fat_detach);
EXPORT_SYMBOL(fat_dir_empty);
EXPORT_SYMBOL(fat_mark_buffer_dirty);
EXPORT_SYMBOL(fat_new_dir);
EXPORT_SYMBOL(fat_notify_change);
EXPORT_SYMBOL(fat_read_super);
EXPORT_SYMBOL(fat_scan);
EXPORT_SYMBOL(fat_search_long);

// Terminals, consoles, keyboard and entropy.
EXPORT_SYMBOL(add_interrupt_randomness);
EXPORT_SYMBOL(add_keyboard_randomness);
EXPORT_SYMBOL(add_mouse_randomness);
EXPORT_SYMBOL(console_wait_key);
EXPORT_SYMBOL(default_console_switch);
EXPORT_SYMBOL(do_SAK);
EXPORT_SYMBOL(dummy_console_switch);
EXPORT_SYMBOL(handle_scancode);
EXPORT_SYMBOL(kbd_compute_shift_state);
EXPORT_SYMBOL(kbd_get_keycode);
EXPORT_SYMBOL(kbd_get_led_state);
EXPORT_SYMBOL(kbd_set_keycode);
EXPORT_SYMBOL(kbd_set_led_state);
EXPORT_SYMBOL(kbd_start);
EXPORT_SYMBOL(kbd_state_table);
EXPORT_SYMBOL(kbd_wait_for_keypress);
EXPORT_SYMBOL(keyboard_tasklet);
EXPORT_SYMBOL(n_tty_ioctl);
EXPORT_SYMBOL(random_irq_state_alloc);
EXPORT_SYMBOL(raw_devices_init);
EXPORT_SYMBOL(requested_console);
EXPORT_SYMBOL(screen_dev_init);
EXPORT_SYMBOL(tty_check_change);
EXPORT_SYMBOL(tty_flip_buffer_push);
EXPORT_SYMBOL(tty_get_baud_rate);
EXPORT_SYMBOL(tty_hangup);
EXPORT_SYMBOL(tty_hangup_now);
EXPORT_SYMBOL(tty_hung_up_p);
EXPORT_SYMBOL(tty_register_devfs);
// The same name may also be exported by a module. module_list runs from the newest module to the
// kernel, so a get_module_symbol call without a module name finds the module's symbol first and
// this table's last.
EXPORT_SYMBOL(tty_register_driver);
EXPORT_SYMBOL(tty_register_ldisc);
EXPORT_SYMBOL(tty_start_output);
EXPORT_SYMBOL(tty_std_termios);
EXPORT_SYMBOL(tty_stop_output);
EXPORT_SYMBOL(tty_wait_until_sent);
EXPORT_SYMBOL(vc_is_allocated);
EXPORT_SYMBOL(vc_register_device_names);
EXPORT_SYMBOL(vc_subcommand);
EXPORT_SYMBOL(vc_view_back);
EXPORT_SYMBOL(vc_view_forward);
EXPORT_SYMBOL(video_font_height);
EXPORT_SYMBOL(vt_reset);

// Sockets, socket buffers and network devices.
EXPORT_SYMBOL(__netdev_watchdog_up);
EXPORT_SYMBOL(__scm_destroy);
EXPORT_SYMBOL(alloc_skb);
EXPORT_SYMBOL(datagram_poll);
EXPORT_SYMBOL(dev_base);
EXPORT_SYMBOL(dev_base_lock);
EXPORT_SYMBOL(eth_header);
EXPORT_SYMBOL(eth_header_cache);
EXPORT_SYMBOL(eth_header_cache_update);
EXPORT_SYMBOL(eth_rebuild_header);
EXPORT_SYMBOL(eth_type_trans);
EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(if_port_text);
EXPORT_SYMBOL(loopback_dev);
EXPORT_SYMBOL(memcpy_fromiovec);
EXPORT_SYMBOL(memcpy_toiovec);
EXPORT_SYMBOL(netif_rx);
EXPORT_SYMBOL(qdisc_tree_lock);
EXPORT_SYMBOL(scm_fp_dup);
EXPORT_SYMBOL(sk_alloc);
EXPORT_SYMBOL(skb_clone);
EXPORT_SYMBOL(skb_copy_datagram_iovec);
EXPORT_SYMBOL(skb_free_datagram);
EXPORT_SYMBOL(skb_recv_datagram);
EXPORT_SYMBOL(sock_alloc_send_skb);
EXPORT_SYMBOL(sock_init_data);
EXPORT_SYMBOL(sock_no_fcntl);
EXPORT_SYMBOL(sock_register);
EXPORT_SYMBOL(sock_wake_async);
EXPORT_SYMBOL(sock_wfree);
// No end marker follows the last record. module_table_init takes the count at boot from the
// distance between __start___ksymtab and __stop___ksymtab, so a line added or removed changes
// nsyms without any other edit. Until then nsyms is 0 and lookups find nothing in the kernel.
EXPORT_SYMBOL(sock_wmalloc);
