! The ways a Fortran program calls get_ancillary, all compiled against the module
! and run on the sample set's climatology: the classic call with int16 arguments
! and arrays, the forms that rely on sequence association (an array element
! standing for the rest of its array, arrays of rank 2, a section, an
! assumed-size dummy passed on, names as strings or arrays of characters,
! keywords), and the calls with default integers and the parameter code of
! either kind. Every form must give, bit for bit, the values of the classic
! call at the same points.
program fortran_callers
  use, intrinsic :: iso_c_binding
  use getanc
  implicit none

  integer, parameter :: n = 10
  character(len=4096) :: dir
  character(kind=c_char, len=:), allocatable :: clim, none
  character(kind=c_char) :: clim_chars(4096)
  real(c_float) :: lat(n), lon(n), ref_v(n), ref_u(n), v(n), u(n)
  real(c_float) :: lat2(2, 5), lon2(2, 5), v2(2, 5), u2(2, 5)
  integer(c_int16_t) :: ref_q(n), q(n), q2(2, 5)
  integer :: k, failures, status

  call get_command_argument(1, dir)
  failures = 0
  clim = getanc_c_string(trim(dir) // '/climatology.hdf')
  none = getanc_c_string('')
  clim_chars = c_null_char
  do k = 1, len(clim)
    clim_chars(k) = clim(k:k)
  end do
  ! Points far apart, so that each has a value of its own.
  lat = [-70.5, -52.25, -31.0, -12.75, 3.5, 18.0, 33.25, 47.5, 61.75, 80.0]
  lon = [-175.0, -131.5, -88.0, -44.5, -1.0, 42.5, 86.0, 129.5, 173.0, 216.5]

  ! The classic call: int16 arguments, the parameter constant.
  status = get_ancillary(lat, lon, int(n, c_int16_t), 2004_c_int16_t, 200_c_int16_t, &
                         200_c_int16_t, 0, clim, none, none, none, GETANC_PRESS, ref_v, ref_u, ref_q)
  call expect(status == 0, 'classic call failed')
  do k = 2, n
    call expect(ref_v(k) /= ref_v(k - 1), 'neighbouring points give the same value')
  end do
  call expect(all(ref_q == 0), 'classic call: a flag is not 0')

  ! An element for the rest of its array, the outputs likewise.
  v = -1; u = -1; q = -9
  status = get_ancillary(lat(4), lon(4), 7_c_int16_t, 2004_c_int16_t, 200_c_int16_t, &
                         200_c_int16_t, 0, clim, none, none, none, GETANC_PRESS, v(4), u(4), q(4))
  call expect(status == 0 .and. same(v(4:), u(4:), q(4:), 4), 'array elements')
  call expect(all(v(1:3) == -1) .and. all(q(1:3) == -9), 'array elements: a value before the first')

  ! Arrays of rank 2, the file name as an array of characters.
  lat2 = reshape(lat, [2, 5])
  lon2 = reshape(lon, [2, 5])
  status = get_ancillary(lat2, lon2, int(n, c_int16_t), 2004_c_int16_t, 200_c_int16_t, &
                         200_c_int16_t, 0, clim_chars, none, none, none, GETANC_PRESS, v2, u2, q2)
  call expect(status == 0 .and. same(reshape(v2, [n]), reshape(u2, [n]), reshape(q2, [n]), 1), &
              'rank-2 arrays, name as characters')

  ! A section that is not contiguous: copied in and out, the elements between untouched.
  v = -1; u = -1; q = -9
  status = get_ancillary(lat(2:n:2), lon(2:n:2), int(n / 2, c_int16_t), 2004_c_int16_t, &
                         200_c_int16_t, 200_c_int16_t, 0, clim, none, none, none, GETANC_PRESS, &
                         v(2:n:2), u(2:n:2), q(2:n:2))
  call expect(status == 0, 'section: call failed')
  call expect(all(v(2:n:2) == ref_v(2:n:2)) .and. all(q(2:n:2) == ref_q(2:n:2)), 'section: values')
  call expect(all(v(1:n:2) == -1) .and. all(q(1:n:2) == -9), 'section: an element between written')

  ! An assumed-size dummy passed on, the names as literal strings, by keyword.
  call through_assumed_size(lat, lon, v, u, q)
  call expect(same(v, u, q, 1), 'assumed-size dummies passed on')

  ! Default integers, with the parameter constant and with a default integer code.
  v = -1
  status = get_ancillary(lat, lon, n, 2004, 200, 200, 0, clim, none, none, none, GETANC_PRESS, v, u, q)
  call expect(status == 0 .and. same(v, u, q, 1), 'default integers, int16 parameter')
  v = -1
  status = get_ancillary(lat, lon, n, 2004, 200, 200, 0, clim, none, none, none, 2, v, u, q)
  call expect(status == 0 .and. same(v, u, q, 1), 'default integers, default parameter')
  v = -1
  status = get_ancillary(lat, lon, int(n, c_int16_t), 2004_c_int16_t, 200_c_int16_t, &
                         200_c_int16_t, 0, clim, none, none, none, 2, v, u, q)
  call expect(status == 0 .and. same(v, u, q, 1), 'int16 integers, default parameter')

  ! A default integer the library's int16 cannot hold is refused, not wrapped
  ! round into another count (70000 would become 4464).
  q = -9
  status = get_ancillary(lat, lon, 70000, 2004, 200, 200, 0, clim, none, none, none, 2, v, u, q)
  call expect(status == -1 .and. all(q == -9), 'npts 70000 not refused')
  status = get_ancillary(lat, lon, n, 2004, 200, 200, 0, clim, none, none, none, 65538, v, u, q)
  call expect(status == -1 .and. all(q == -9), 'parm_flag 65538 not refused')

  deallocate(clim, none)  ! a main program's allocatables are not freed at its end
  if (failures /= 0) error stop 1
  write (*, '(a)') 'fortran callers: every form equal to the classic call'

contains

  subroutine through_assumed_size(la, lo, va, ua, qa)
    real(c_float), intent(in) :: la(*), lo(*)
    real(c_float), intent(out) :: va(*), ua(*)
    integer(c_int16_t), intent(out) :: qa(*)
    integer :: s
    s = get_ancillary(lat_pts=la, lon_pts=lo, npts=int(n, c_int16_t), year=2004_c_int16_t, &
                      day=200_c_int16_t, end_day=200_c_int16_t, msec=0, &
                      filename1=trim(dir) // '/climatology.hdf' // c_null_char, &
                      filename2=c_null_char, filename3=c_null_char, oz_corr_file=c_null_char, &
                      parm_flag=GETANC_PRESS, anc_values=va, anc_uncert=ua, anc_qc=qa)
    call expect(s == 0, 'assumed-size dummies: call failed')
  end subroutine through_assumed_size

  ! Whether values, uncertainties and flags equal those of the classic call from point first on.
  pure logical function same(va, ua, qa, first)
    real(c_float), intent(in) :: va(:), ua(:)
    integer(c_int16_t), intent(in) :: qa(:)
    integer, intent(in) :: first
    integer :: m
    m = size(va)
    same = all(va == ref_v(first:first + m - 1)) .and. all(ua == ref_u(first:first + m - 1)) .and. &
           all(qa == ref_q(first:first + m - 1))
  end function same

  subroutine expect(ok, what)
    logical, intent(in) :: ok
    character(len=*), intent(in) :: what
    if (.not. ok) then
      write (*, '(a,a)') 'FAIL: ', what
      failures = failures + 1
    end if
  end subroutine expect

end program fortran_callers
