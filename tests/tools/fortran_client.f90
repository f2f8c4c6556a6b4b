! A Fortran client of the getanc module: samples the sample set written by
! `getanc make-sample` through the bind(C) interfaces and the wrapper, and checks
! that every value, uncertainty and flag equals, bit for bit, that of the same
! request made from C (fortran_direct.c).
program fortran_client
  use, intrinsic :: iso_c_binding
  use getanc
  implicit none

  interface
    function direct_case(which, dir, npts, lat, lon, values, uncert, qc) result(status) &
        bind(C, name="direct_case")
      import :: c_int, c_char, c_float, c_int16_t
      integer(c_int), value :: which, npts
      character(kind=c_char), intent(in) :: dir(*)
      real(c_float), intent(out) :: lat(*), lon(*), values(*), uncert(*)
      integer(c_int16_t), intent(out) :: qc(*)
      integer(c_int) :: status
    end function direct_case
  end interface

  character(len=4096) :: dir
  integer :: failures
  type(c_ptr) :: ctx
  real(c_float) :: jd_check
  real(c_double) :: date_time(2), jd
  integer(c_int16_t) :: month, mday

  if (command_argument_count() /= 1) then
    write (*, '(a)') 'usage: getanc_fortran_client SAMPLE_DIR'
    error stop 2
  end if
  call get_command_argument(1, dir)
  failures = 0

  ! Calendar operations through the module.
  call gregor(60_c_int16_t, 2004_c_int16_t, month, mday)
  if (month /= 2 .or. mday /= 29) call fail('gregor(60, 2004) is not 29 February')
  date_time = [20040301.0_c_double, 0.0_c_double]
  call julian(date_time, jd)
  jd_check = real(jd - 2453065.5_c_double, c_float)
  if (jd_check /= 0.0) call fail('julian(20040301) is not 2453065.5')

  ! Case 1: climatology pressure through get_ancillary.
  call check_case(1, 'press, climatology', 500)
  ! Case 2: near-real-time zonal wind through get_ancillary.
  call check_case(2, 'z_wind, near-real-time', 500)
  ! Case 3: near-real-time ozone with its correction through the wrapper.
  call check_case(3, 'ozone, near-real-time, corrected', 500)
  ! Case 4: climatology humidity in February through get_ancillary_.
  call check_case(4, 'rel_hum, climatology, get_ancillary_', 500)
  ! Case 5: more points than one call takes, through the wrapper.
  call check_case(5, 'm_wind, near-real-time, 40000 points', 40000)
  ! Case 6: a missing file fails on both sides with the library's message and
  ! category, printing nothing with the quiet handler.
  call getanc_set_message_handler(c_funloc(getanc_quiet_handler), c_null_ptr)
  call check_case(6, 'missing file', 10)
  call getanc_set_message_handler(c_null_funptr, c_null_ptr)
  ! Case 7: case 2 through the wrapper on a context of its own.
  call check_case(7, 'z_wind, near-real-time, on a context', 500)

  call check_short_outputs()

  if (failures /= 0) then
    write (*, '(i0,a)') failures, ' check(s) failed'
    error stop 1
  end if
  write (*, '(a)') 'fortran client: all values equal those of the C calls'

contains

  subroutine fail(what)
    character(len=*), intent(in) :: what
    write (*, '(2a)') 'FAIL: ', what
    failures = failures + 1
  end subroutine fail

  subroutine check_case(which, title, n)
    integer, intent(in) :: which, n
    character(len=*), intent(in) :: title
    real(c_float), allocatable :: lat(:), lon(:), vc(:), uc(:), vf(:), uf(:)
    integer(c_int16_t), allocatable :: qcc(:), qcf(:)
    character(len=:), allocatable :: d, f1, f2, f3, oz
    integer :: sc, sf, parm, day, msec

    allocate(lat(n), lon(n), vc(n), uc(n), vf(n), uf(n), qcc(n), qcf(n))
    sc = direct_case(int(which, c_int), getanc_c_string(dir), int(n, c_int), lat, lon, vc, uc, qcc)
    vf = -1.0
    uf = -1.0
    qcf = -2

    d = trim(dir)
    f2 = ''
    f3 = ''
    oz = ''
    day = 200
    msec = 9 * 3600000
    select case (which)
    case (1)
      parm = GETANC_PRESS
      msec = 0
      f1 = d // '/climatology.hdf'
    case (2, 7)
      parm = GETANC_Z_WIND
      f1 = d // '/met_2004200_06.hdf'
      f2 = d // '/met_2004200_12.hdf'
      f3 = d // '/met_2004200_18.hdf'
    case (3)
      parm = GETANC_OZONE
      f1 = d // '/TOMS_EP_ozone_2004199.hdf'
      f2 = d // '/TOMS_EP_ozone_2004200.hdf'
      f3 = d // '/TOMS_EP_ozone_2004201.hdf'
      oz = d // '/ozone_correction.nc'
    case (4)
      parm = GETANC_REL_HUM
      day = 32
      f1 = d // '/climatology.hdf'
    case (5)
      parm = GETANC_M_WIND
      msec = 15 * 3600000 + 30 * 60000
      f1 = d // '/met_2004200_12.hdf'
      f2 = d // '/met_2004200_18.hdf'
      f3 = d // '/met_2004201_00.hdf'
    case default
      parm = GETANC_P_WATER
      f1 = d // '/no_such_file.hdf'
    end select

    select case (which)
    case (1, 2)
      sf = get_ancillary(lat, lon, int(n, c_int16_t), 2004_c_int16_t, int(day, c_int16_t), &
                         int(day, c_int16_t), int(msec, c_int32_t), getanc_c_string(f1), &
                         getanc_c_string(f2), getanc_c_string(f3), getanc_c_string(oz), &
                         int(parm, c_int16_t), vf, uf, qcf)
    case (4)
      sf = get_ancillary_(lat, lon, int(n, c_int16_t), 2004_c_int16_t, int(day, c_int16_t), &
                          int(day, c_int16_t), int(msec, c_int32_t), getanc_c_string(f1), &
                          getanc_c_string(f2), getanc_c_string(f3), getanc_c_string(oz), &
                          int(parm, c_int16_t), vf, uf, qcf)
    case (7)
      ctx = getanc_context_new()
      if (.not. c_associated(ctx)) then
        call fail(title // ': no context')
        return
      end if
      sf = getanc_sample(ctx, lat, lon, 2004, day, day, msec, f1, f2, f3, oz, parm, vf, uf, qcf)
      if (getanc_context_last_error(ctx) /= GETANC_OK) call fail(title // ': an error category')
      call getanc_context_free(ctx)
    case default
      sf = getanc_sample(lat, lon, 2004, day, day, msec, f1, f2, f3, oz, parm, vf, uf, qcf)
    end select

    if (which == 6) then
      if (sc /= -1 .or. sf /= -1) call fail(title // ': the request did not fail')
      if (index(getanc_error_message(), 'no_such_file.hdf') == 0) &
        call fail(title // ': ERR_MSG does not name the file: ' // getanc_error_message())
      if (getanc_last_error() /= GETANC_ERR_OPEN) &
        call fail(title // ': the category is not ' // getanc_error_string(GETANC_ERR_OPEN))
      if (index(getanc_last_message(), '****ERROR: get_ancillary: openHDF: ') /= 1) &
        call fail(title // ': last message ' // getanc_last_message())
      return
    end if
    if (sc /= 0) call fail(title // ': the C call failed')
    if (sf /= 0) call fail(title // ': the Fortran call failed')
    if (any(qcc < 0)) call fail(title // ': the C call left points without a value')
    if (all(vc == 0.0)) call fail(title // ': every C value is 0')
    if (any(transfer(vf, 0_c_int32_t, n) /= transfer(vc, 0_c_int32_t, n))) &
      call fail(title // ': values differ from the C call')
    if (any(transfer(uf, 0_c_int32_t, n) /= transfer(uc, 0_c_int32_t, n))) &
      call fail(title // ': uncertainties differ from the C call')
    if (any(qcf /= qcc)) call fail(title // ': flags differ from the C call')
    write (*, '(a,a,i0,a)') title, ': ', n, ' points equal'
  end subroutine check_case

  ! Output arrays shorter than the points, or fewer longitudes than latitudes:
  ! the wrapper refuses before any call and leaves the outputs as they were.
  subroutine check_short_outputs()
    real(c_float) :: lat(3), lon(3), v(3), u(3), v2(2), u2(2)
    integer(c_int16_t) :: q(3), q2(2)
    character(len=:), allocatable :: clim
    integer :: s
    clim = trim(dir) // '/climatology.hdf'
    lat = [10.0, 20.0, 30.0]
    lon = [1.0, 2.0, 3.0]
    v2 = -7.0
    u2 = -7.0
    q2 = -7_c_int16_t
    s = getanc_sample(lat, lon, 2004, 200, 200, 0, clim, '', '', '', GETANC_PRESS, v2, u2, q2)
    if (s /= -1) call fail('short output arrays: the wrapper did not fail')
    if (any(v2 /= -7.0) .or. any(q2 /= -7_c_int16_t)) call fail('short output arrays: outputs were written')
    s = getanc_sample(lat, lon(1:2), 2004, 200, 200, 0, clim, '', '', '', GETANC_PRESS, v, u, q)
    if (s /= -1) call fail('fewer longitudes than latitudes: the wrapper did not fail')
    s = getanc_sample(lat, lon, 2004, 200, 200, 0, clim, '', '', '', GETANC_PRESS, v, u, q)
    if (s /= 0 .or. any(q /= 0_c_int16_t)) call fail('matching arrays: the wrapper failed')
    write (*, '(a)') 'short output arrays: refused'
  end subroutine check_short_outputs

end program fortran_client
