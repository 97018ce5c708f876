# The touch panel: t_touch run alone on the test image (the boot word
# "uprog=t_touch" selects it and tells it so) with three pen strokes the
# emulator scripts (--touch-stroke S,HOLD,X,Y[,X1,Y1]): a tap, a moving
# stroke and a long press left unread; t_touch checks their records.
tamro_boot_test(touch_scripted_strokes STATUS 0
  EXPECT "^t_touch: t_touch: strokes checked, [0-9]+ samples dropped from the long one$" "^ktest: t_touch ok$"
         "^user programs: 1 passed, 0 failed$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 60 --touch-stroke 8,0.05,100,200 --touch-stroke 9,0.2,100,100,900,700
       --touch-stroke 10,0.9,512,512 ${TAMRO_KERNEL_TEST_IMAGE} ktest=user_programs uprog=t_touch)

# The in-kernel touch panel cases with one stroke, 7 s for 0.5 s from
# (300, 400) to (800, 900), for the scan restart after lost data.
tamro_boot_test(touch_kernel_cases STATUS 0
  EXPECT "^ktest: tpanel_restart_after_data_lost ok$" "^5 passed, 0 failed$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 30 --touch-stroke 7,0.5,300,400,800,900 ${TAMRO_KERNEL_TEST_IMAGE} ktest=tpanel_ touch_test)
