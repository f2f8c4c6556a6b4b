! Fortran interface to the getanc library (ISO_C_BINDING): bind(C) interfaces of
! the entry point under both its names, of the calendar and file time-range
! operations, of the message handler, error categories and contexts, the
! library's constants and ERR_MSG, and wrappers that take Fortran strings and any
! number of points.
module getanc
  use, intrinsic :: iso_c_binding, only: c_char, c_null_char, c_int16_t, c_int32_t, &
                                         c_float, c_double, c_int, c_ptr, c_funptr, &
                                         c_associated, c_f_pointer, c_size_t, c_loc
  use, intrinsic :: iso_fortran_env, only: error_unit
  implicit none
  private

  ! Parameter codes (parm_flag).
  integer(c_int16_t), parameter, public :: GETANC_Z_WIND = 0_c_int16_t
  integer(c_int16_t), parameter, public :: GETANC_M_WIND = 1_c_int16_t
  integer(c_int16_t), parameter, public :: GETANC_PRESS = 2_c_int16_t
  integer(c_int16_t), parameter, public :: GETANC_P_WATER = 3_c_int16_t
  integer(c_int16_t), parameter, public :: GETANC_OZONE = 4_c_int16_t
  integer(c_int16_t), parameter, public :: GETANC_REL_HUM = 5_c_int16_t

  integer, parameter, public :: MAX_GRID_ROWS = 721, MAX_GRID_COLS = 1441
  integer, parameter, public :: MAX_GRID_POINTS = 1038961
  integer, parameter, public :: QC_MISSING = 20
  integer, parameter, public :: GETANC_ERR_MSG_SIZE = 1024, GETANC_NAME_FIELD = 255
  ! Severities of messages and categories of failures.
  integer, parameter, public :: GETANC_INFORMATION = 1, GETANC_WARNING = 2, GETANC_ERROR = 3
  integer, parameter, public :: GETANC_OK = 0, GETANC_ERR_ARGUMENT = 1, GETANC_ERR_OPEN = 2, &
                                GETANC_ERR_LAYOUT = 3, GETANC_ERR_TIME = 4, &
                                GETANC_ERR_OZONE = 5, GETANC_ERR_MEMORY = 6, &
                                GETANC_ERR_INTERNAL = 7
  ! get_ancillary takes at most this many points per call (npts is int16).
  integer, parameter, public :: GETANC_MAX_POINTS = 32767

  ! Time distance between the observation and a file: offset + rate * longitude, days.
  type, bind(C), public :: time_offset
    real(c_double) :: offset
    real(c_double) :: rate
  end type time_offset

  ! Text of the last failure below the entry point, NUL-terminated.
  character(kind=c_char), bind(C, name="ERR_MSG"), public :: err_msg(GETANC_ERR_MSG_SIZE)

  public :: get_ancillary, get_ancillary_, gregor, julian, anc_get_time
  public :: getanc_sample, getanc_error_message, getanc_c_string
  public :: getanc_set_message_handler, getanc_quiet_handler, getanc_last_error, &
            getanc_last_message, getanc_error_string
  public :: getanc_context_new, getanc_context_free, getanc_context_sample, &
            getanc_context_set_message_handler, getanc_context_last_error, &
            getanc_context_last_message

  ! The wrapper takes the parameter code as a default integer or as one of the
  ! int16 constants above, and a context (from getanc_context_new) as its first
  ! argument to sample on that context.
  interface getanc_sample
    module procedure getanc_sample_int, getanc_sample_int16, getanc_sample_ctx, &
                     getanc_sample_ctx_int16
  end interface getanc_sample

  ! The entry point under its classic name: interpolates parameter parm_flag at
  ! npts points; file names NUL-terminated, filename2 empty for climatology mode.
  ! 0 or -1 (message on standard output). npts, year, day and end_day may be
  ! int16 (as the library takes them) or default integers, parm_flag one of the
  ! int16 constants or a default integer. The arrays and names are assumed-rank
  ! and contiguous, so that every actual the former assumed-size interface took
  ! is still taken and reaches the library at the same address: an array of any
  ! rank, an array element standing for the rest of its array, a section (copied
  ! in and out where it is not contiguous), a character string or an array of
  ! characters.
  interface get_ancillary
    module procedure get_ancillary_i16_p16, get_ancillary_i16_pint, get_ancillary_int_p16, &
                     get_ancillary_int_pint
  end interface get_ancillary

  ! The entry point, as the library declares it under each of its two names
  ! (get_ancillary_ is bound to it directly, as before).
  abstract interface
    function anc_entry(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                       filename2, filename3, oz_corr_file, parm_flag, anc_values, &
                       anc_uncert, anc_qc) result(status) bind(C)
      import :: c_char, c_int16_t, c_int32_t, c_float
      real(c_float), intent(in) :: lat_pts(*), lon_pts(*)
      integer(c_int16_t), value :: npts, year, day, end_day
      integer(c_int32_t), value :: msec
      character(kind=c_char), intent(in) :: filename1(*), filename2(*), filename3(*), &
                                            oz_corr_file(*)
      integer(c_int16_t), value :: parm_flag
      real(c_float), intent(out) :: anc_values(*), anc_uncert(*)
      integer(c_int16_t), intent(out) :: anc_qc(*)
      integer(c_int32_t) :: status
    end function anc_entry
  end interface
  procedure(anc_entry), bind(C, name="get_ancillary_") :: get_ancillary_

  ! The classic entry with every array and name by address, for the generic above.
  interface
    function c_get_ancillary(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                             filename2, filename3, oz_corr_file, parm_flag, anc_values, &
                             anc_uncert, anc_qc) result(status) bind(C, name="get_ancillary")
      import :: c_ptr, c_int16_t, c_int32_t
      type(c_ptr), value :: lat_pts, lon_pts
      integer(c_int16_t), value :: npts, year, day, end_day
      integer(c_int32_t), value :: msec
      type(c_ptr), value :: filename1, filename2, filename3, oz_corr_file
      integer(c_int16_t), value :: parm_flag
      type(c_ptr), value :: anc_values, anc_uncert, anc_qc
      integer(c_int32_t) :: status
    end function c_get_ancillary
  end interface

  interface
    ! Month and day of month of day_of_year of year (every year divisible by 4 leaps).
    subroutine gregor(day_of_year, year, month, day_of_month) bind(C, name="gregor")
      import :: c_int16_t
      integer(c_int16_t), value :: day_of_year, year
      integer(c_int16_t), intent(out) :: month, day_of_month
    end subroutine gregor

    ! Julian date of date_time(1) = yyyymmdd and date_time(2) = hhmmss.sss.
    subroutine julian(date_time, julian_date) bind(C, name="julian_")
      import :: c_double
      real(c_double), intent(in) :: date_time(2)
      real(c_double), intent(out) :: julian_date
    end subroutine julian

    ! Start and end Julian dates of an ancillary file (name NUL-terminated). 0 or -1.
    function anc_get_time(name, start, end) result(status) bind(C, name="anc_get_time")
      import :: c_char, c_double, c_int32_t
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(out) :: start, end
      integer(c_int32_t) :: status
    end function anc_get_time

    ! Sends the messages of the classic calls to fn (a bind(C) subroutine
    ! fn(severity, text, user_data) taking an int, a NUL-terminated text and a
    ! pointer, all by value), c_funloc(getanc_quiet_handler) to drop them, or a
    ! null c_funptr for the default (standard output, warnings on standard error).
    subroutine getanc_set_message_handler(fn, user_data) bind(C, name="getanc_set_message_handler")
      import :: c_funptr, c_ptr
      type(c_funptr), value :: fn
      type(c_ptr), value :: user_data
    end subroutine getanc_set_message_handler

    ! The handler that drops every message.
    subroutine getanc_quiet_handler(severity, text, user_data) bind(C, name="getanc_quiet_handler")
      import :: c_int, c_ptr
      integer(c_int), value :: severity
      type(c_ptr), value :: text, user_data
    end subroutine getanc_quiet_handler

    ! Category (GETANC_OK, GETANC_ERR_...) of the last failure of a classic call.
    function getanc_last_error() result(code) bind(C, name="getanc_last_error")
      import :: c_int
      integer(c_int) :: code
    end function getanc_last_error

    function c_last_message() result(text) bind(C, name="getanc_last_message")
      import :: c_ptr
      type(c_ptr) :: text
    end function c_last_message

    function c_error_string(code) result(text) bind(C, name="getanc_error_string")
      import :: c_int, c_ptr
      integer(c_int), value :: code
      type(c_ptr) :: text
    end function c_error_string

    ! A context of its own (cache, file times, error state, handler); a null
    ! c_ptr when out of memory. One thread at a time per context.
    function getanc_context_new() result(ctx) bind(C, name="getanc_context_new")
      import :: c_ptr
      type(c_ptr) :: ctx
    end function getanc_context_new

    ! Frees a context and everything it holds.
    subroutine getanc_context_free(ctx) bind(C, name="getanc_context_free")
      import :: c_ptr
      type(c_ptr), value :: ctx
    end subroutine getanc_context_free

    ! get_ancillary on a context: the same arguments after ctx, the same results.
    function getanc_context_sample(ctx, lat_pts, lon_pts, npts, year, day, end_day, msec, &
                                   filename1, filename2, filename3, oz_corr_file, parm_flag, &
                                   anc_values, anc_uncert, anc_qc) result(status) &
        bind(C, name="getanc_sample")
      import :: c_ptr, c_char, c_int16_t, c_int32_t, c_float
      type(c_ptr), value :: ctx
      real(c_float), intent(in) :: lat_pts(*), lon_pts(*)
      integer(c_int16_t), value :: npts, year, day, end_day
      integer(c_int32_t), value :: msec
      character(kind=c_char), intent(in) :: filename1(*), filename2(*), filename3(*), &
                                            oz_corr_file(*)
      integer(c_int16_t), value :: parm_flag
      real(c_float), intent(out) :: anc_values(*), anc_uncert(*)
      integer(c_int16_t), intent(out) :: anc_qc(*)
      integer(c_int32_t) :: status
    end function getanc_context_sample

    ! The message handler of a context, as getanc_set_message_handler.
    subroutine getanc_context_set_message_handler(ctx, fn, user_data) &
        bind(C, name="getanc_context_set_message_handler")
      import :: c_ptr, c_funptr
      type(c_ptr), value :: ctx
      type(c_funptr), value :: fn
      type(c_ptr), value :: user_data
    end subroutine getanc_context_set_message_handler

    ! Category of the last failure of a context's request.
    function getanc_context_last_error(ctx) result(code) bind(C, name="getanc_context_last_error")
      import :: c_ptr, c_int
      type(c_ptr), value :: ctx
      integer(c_int) :: code
    end function getanc_context_last_error

    function c_context_last_message(ctx) result(text) bind(C, name="getanc_context_last_message")
      import :: c_ptr
      type(c_ptr), value :: ctx
      type(c_ptr) :: text
    end function c_context_last_message

    function c_strlen(s) result(n) bind(C, name="strlen")
      import :: c_ptr, c_size_t
      type(c_ptr), value :: s
      integer(c_size_t) :: n
    end function c_strlen
  end interface

contains

  ! A Fortran string as a NUL-terminated C string, trailing blanks removed.
  function getanc_c_string(s) result(c)
    character(len=*), intent(in) :: s
    character(kind=c_char, len=:), allocatable :: c
    c = trim(s) // c_null_char
  end function getanc_c_string

  ! ERR_MSG as a Fortran string, up to its NUL.
  function getanc_error_message() result(msg)
    character(len=:), allocatable :: msg
    integer :: n
    n = 0
    do while (n < GETANC_ERR_MSG_SIZE)
      if (err_msg(n + 1) == c_null_char) exit
      n = n + 1
    end do
    allocate(character(len=n) :: msg)
    msg = transfer(err_msg(1:n), msg)
  end function getanc_error_message

  ! A NUL-terminated C text as a Fortran string ('' for a null pointer).
  function from_c(p) result(s)
    type(c_ptr), intent(in) :: p
    character(len=:), allocatable :: s
    character(kind=c_char), pointer :: chars(:)
    integer :: n
    if (.not. c_associated(p)) then
      s = ''
      return
    end if
    n = int(c_strlen(p))
    call c_f_pointer(p, chars, [n])
    allocate(character(len=n) :: s)
    if (n > 0) s = transfer(chars(1:n), s)
  end function from_c

  ! The message of the last failure of a classic call.
  function getanc_last_message() result(msg)
    character(len=:), allocatable :: msg
    msg = from_c(c_last_message())
  end function getanc_last_message

  ! The description of an error category.
  function getanc_error_string(code) result(msg)
    integer, intent(in) :: code
    character(len=:), allocatable :: msg
    msg = from_c(c_error_string(int(code, c_int)))
  end function getanc_error_string

  ! The message of the last failure of a context's request.
  function getanc_context_last_message(ctx) result(msg)
    type(c_ptr), intent(in) :: ctx
    character(len=:), allocatable :: msg
    msg = from_c(c_context_last_message(ctx))
  end function getanc_context_last_message

  ! get_ancillary for any number of points, GETANC_MAX_POINTS per call, with
  ! Fortran strings (blank file2 and file3: climatology mode). 0 or -1; -1 with
  ! a message on standard error, before any call, when lon does not have the
  ! size of lat or an output array is shorter than the points.
  function getanc_sample_int(lat, lon, year, day, end_day, msec, file1, file2, file3, &
                             oz_corr_file, parm, values, uncert, qc) result(status)
    real(c_float), intent(in) :: lat(:), lon(:)
    integer, intent(in) :: year, day, end_day, msec, parm
    character(len=*), intent(in) :: file1, file2, file3, oz_corr_file
    real(c_float), intent(out) :: values(:), uncert(:)
    integer(c_int16_t), intent(out) :: qc(:)
    integer :: status
    status = sample_on(.false., lat, lon, year, day, end_day, msec, file1, file2, file3, &
                       oz_corr_file, parm, values, uncert, qc)
  end function getanc_sample_int

  ! The same on a context.
  function getanc_sample_ctx(ctx, lat, lon, year, day, end_day, msec, file1, file2, file3, &
                             oz_corr_file, parm, values, uncert, qc) result(status)
    type(c_ptr), intent(in) :: ctx
    real(c_float), intent(in) :: lat(:), lon(:)
    integer, intent(in) :: year, day, end_day, msec, parm
    character(len=*), intent(in) :: file1, file2, file3, oz_corr_file
    real(c_float), intent(out) :: values(:), uncert(:)
    integer(c_int16_t), intent(out) :: qc(:)
    integer :: status
    status = sample_on(.true., lat, lon, year, day, end_day, msec, file1, file2, file3, &
                       oz_corr_file, parm, values, uncert, qc, ctx)
  end function getanc_sample_ctx

  function sample_on(on_context, lat, lon, year, day, end_day, msec, file1, file2, file3, &
                     oz_corr_file, parm, values, uncert, qc, ctx) result(status)
    logical, intent(in) :: on_context
    type(c_ptr), intent(in), optional :: ctx
    real(c_float), intent(in) :: lat(:), lon(:)
    integer, intent(in) :: year, day, end_day, msec, parm
    character(len=*), intent(in) :: file1, file2, file3, oz_corr_file
    real(c_float), intent(out) :: values(:), uncert(:)
    integer(c_int16_t), intent(out) :: qc(:)
    integer :: status
    character(kind=c_char, len=:), allocatable :: f1, f2, f3, oz
    integer :: n, first, count

    f1 = getanc_c_string(file1)
    f2 = getanc_c_string(file2)
    f3 = getanc_c_string(file3)
    oz = getanc_c_string(oz_corr_file)
    n = size(lat)
    ! Every point gets its value: arrays that do not match are an error, not a
    ! shorter request.
    if (size(lon) /= n .or. size(values) < n .or. size(uncert) < n .or. size(qc) < n) then
      write (error_unit, '(a,i0,a,i0,a,i0,a,i0,a,i0)') 'getanc_sample: ', n, ' latitudes, ', size(lon), &
        ' longitudes, output arrays of ', size(values), ', ', size(uncert), ' and ', size(qc)
      status = -1
      return
    end if
    first = 1
    do
      count = min(GETANC_MAX_POINTS, n - first + 1)
      if (on_context) then
        status = getanc_context_sample(ctx, lat(first:), lon(first:), int(count, c_int16_t), &
                                       int(year, c_int16_t), int(day, c_int16_t), &
                                       int(end_day, c_int16_t), int(msec, c_int32_t), f1, f2, &
                                       f3, oz, int(parm, c_int16_t), values(first:), &
                                       uncert(first:), qc(first:))
      else
        status = get_ancillary(lat(first:), lon(first:), int(count, c_int16_t), &
                               int(year, c_int16_t), int(day, c_int16_t), &
                               int(end_day, c_int16_t), int(msec, c_int32_t), f1, f2, f3, oz, &
                               int(parm, c_int16_t), values(first:), uncert(first:), qc(first:))
      end if
      if (status /= 0) return
      first = first + count
      if (first > n) exit
    end do
  end function sample_on

  function getanc_sample_int16(lat, lon, year, day, end_day, msec, file1, file2, file3, &
                               oz_corr_file, parm, values, uncert, qc) result(status)
    real(c_float), intent(in) :: lat(:), lon(:)
    integer, intent(in) :: year, day, end_day, msec
    integer(c_int16_t), intent(in) :: parm
    character(len=*), intent(in) :: file1, file2, file3, oz_corr_file
    real(c_float), intent(out) :: values(:), uncert(:)
    integer(c_int16_t), intent(out) :: qc(:)
    integer :: status
    status = getanc_sample_int(lat, lon, year, day, end_day, msec, file1, file2, file3, &
                               oz_corr_file, int(parm), values, uncert, qc)
  end function getanc_sample_int16

  ! The same on a context with the parameter code as one of the int16 constants.
  function getanc_sample_ctx_int16(ctx, lat, lon, year, day, end_day, msec, file1, file2, &
                                   file3, oz_corr_file, parm, values, uncert, qc) result(status)
    type(c_ptr), intent(in) :: ctx
    real(c_float), intent(in) :: lat(:), lon(:)
    integer, intent(in) :: year, day, end_day, msec
    integer(c_int16_t), intent(in) :: parm
    character(len=*), intent(in) :: file1, file2, file3, oz_corr_file
    real(c_float), intent(out) :: values(:), uncert(:)
    integer(c_int16_t), intent(out) :: qc(:)
    integer :: status
    status = getanc_sample_ctx(ctx, lat, lon, year, day, end_day, msec, file1, file2, file3, &
                               oz_corr_file, int(parm), values, uncert, qc)
  end function getanc_sample_ctx_int16

  ! The specifics of get_ancillary: int16 or default integers (i16, int), the
  ! parameter code as an int16 constant or a default integer (p16, pint).
  function get_ancillary_i16_p16(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                                 filename2, filename3, oz_corr_file, parm_flag, anc_values, &
                                 anc_uncert, anc_qc) result(status)
    real(c_float), intent(in), target, contiguous :: lat_pts(..), lon_pts(..)
    integer(c_int16_t), value :: npts, year, day, end_day
    integer(c_int32_t), value :: msec
    character(kind=c_char, len=*), intent(in), target, contiguous :: filename1(..), &
      filename2(..), filename3(..), oz_corr_file(..)
    integer(c_int16_t), value :: parm_flag
    real(c_float), intent(out), target, contiguous :: anc_values(..), anc_uncert(..)
    integer(c_int16_t), intent(out), target, contiguous :: anc_qc(..)
    integer(c_int32_t) :: status
    status = c_get_ancillary(c_loc(lat_pts), c_loc(lon_pts), npts, year, day, end_day, msec, &
                             c_loc(filename1), c_loc(filename2), c_loc(filename3), &
                             c_loc(oz_corr_file), parm_flag, c_loc(anc_values), &
                             c_loc(anc_uncert), c_loc(anc_qc))
  end function get_ancillary_i16_p16

  function get_ancillary_i16_pint(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                                  filename2, filename3, oz_corr_file, parm_flag, anc_values, &
                                  anc_uncert, anc_qc) result(status)
    real(c_float), intent(in), target, contiguous :: lat_pts(..), lon_pts(..)
    integer(c_int16_t), value :: npts, year, day, end_day
    integer(c_int32_t), value :: msec
    character(kind=c_char, len=*), intent(in), target, contiguous :: filename1(..), &
      filename2(..), filename3(..), oz_corr_file(..)
    integer, value :: parm_flag
    real(c_float), intent(out), target, contiguous :: anc_values(..), anc_uncert(..)
    integer(c_int16_t), intent(out), target, contiguous :: anc_qc(..)
    integer(c_int32_t) :: status
    status = -1
    if (.not. fits_int16('parm_flag', parm_flag)) return
    status = c_get_ancillary(c_loc(lat_pts), c_loc(lon_pts), npts, year, day, end_day, msec, &
                             c_loc(filename1), c_loc(filename2), c_loc(filename3), &
                             c_loc(oz_corr_file), int(parm_flag, c_int16_t), c_loc(anc_values), &
                             c_loc(anc_uncert), c_loc(anc_qc))
  end function get_ancillary_i16_pint

  function get_ancillary_int_p16(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                                 filename2, filename3, oz_corr_file, parm_flag, anc_values, &
                                 anc_uncert, anc_qc) result(status)
    real(c_float), intent(in), target, contiguous :: lat_pts(..), lon_pts(..)
    integer, value :: npts, year, day, end_day
    integer(c_int32_t), value :: msec
    character(kind=c_char, len=*), intent(in), target, contiguous :: filename1(..), &
      filename2(..), filename3(..), oz_corr_file(..)
    integer(c_int16_t), value :: parm_flag
    real(c_float), intent(out), target, contiguous :: anc_values(..), anc_uncert(..)
    integer(c_int16_t), intent(out), target, contiguous :: anc_qc(..)
    integer(c_int32_t) :: status
    status = -1
    if (.not. fits_int16('npts', npts)) return
    if (.not. fits_int16('year', year)) return
    if (.not. fits_int16('day', day)) return
    if (.not. fits_int16('end_day', end_day)) return
    status = c_get_ancillary(c_loc(lat_pts), c_loc(lon_pts), int(npts, c_int16_t), &
                             int(year, c_int16_t), int(day, c_int16_t), int(end_day, c_int16_t), &
                             msec, c_loc(filename1), c_loc(filename2), c_loc(filename3), &
                             c_loc(oz_corr_file), parm_flag, c_loc(anc_values), &
                             c_loc(anc_uncert), c_loc(anc_qc))
  end function get_ancillary_int_p16

  function get_ancillary_int_pint(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                                  filename2, filename3, oz_corr_file, parm_flag, anc_values, &
                                  anc_uncert, anc_qc) result(status)
    real(c_float), intent(in), target, contiguous :: lat_pts(..), lon_pts(..)
    integer, value :: npts, year, day, end_day
    integer(c_int32_t), value :: msec
    character(kind=c_char, len=*), intent(in), target, contiguous :: filename1(..), &
      filename2(..), filename3(..), oz_corr_file(..)
    integer, value :: parm_flag
    real(c_float), intent(out), target, contiguous :: anc_values(..), anc_uncert(..)
    integer(c_int16_t), intent(out), target, contiguous :: anc_qc(..)
    integer(c_int32_t) :: status
    status = -1
    if (.not. fits_int16('parm_flag', parm_flag)) return
    status = get_ancillary_int_p16(lat_pts, lon_pts, npts, year, day, end_day, msec, filename1, &
                                   filename2, filename3, oz_corr_file, int(parm_flag, c_int16_t), &
                                   anc_values, anc_uncert, anc_qc)
  end function get_ancillary_int_pint

  ! Whether a default integer passed to get_ancillary fits the int16 the library
  ! takes; when it does not, a message on standard error (a value that wrapped
  ! round would be another request, or fewer points).
  logical function fits_int16(name, value)
    character(len=*), intent(in) :: name
    integer, intent(in) :: value
    fits_int16 = value >= -huge(0_c_int16_t) - 1 .and. value <= huge(0_c_int16_t)
    if (.not. fits_int16) write (error_unit, '(a,a,a,i0,a)') 'get_ancillary: ', name, ' ', value, &
      ' does not fit the library''s 16-bit integer'
  end function fits_int16

end module getanc
