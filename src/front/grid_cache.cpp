// Grid cache: the stores, the slots of every parameter, and ck_files_in_buf,
// which tells what a request must read and exchanges the roles of a
// parameter's two slots when the wanted pair of files moves by one file.
#include "front/grid_cache.hpp"

#include <cstring>
#include <utility>

#include "common/locks.hpp"
#include "common/messages.hpp"
#include "common/name_field.hpp"
#include "getanc.h"

namespace getanc::front {
namespace {

Stores g_stores;
// Holds the roles of the latest request only. select() sets them and ck_files_in_buf may swap
// them, so pointers taken from it earlier can end up naming the other slot.
Selection g_sel;

// Dimension pairs of the three kinds of grid: rows, columns.
int32_t g_c_uvpph_dims[2] = {0, 0};
int32_t g_nrt_uvpph_dims[2] = {0, 0};
int32_t g_oz_dims[2] = {0, 0};

// Stored names (6 x 255 bytes each) and months, obtained on the first check that
// passes its name test.
char *g_p_files1 = nullptr;
char *g_p_files2 = nullptr;
int16_t *g_prev_mth = nullptr;
bool g_fst_call = true;

// Correction file the ozone slots' grids were corrected with ("" for none).
char g_oz_corr[kNameField] = "";

// Value grid index of slot A and B of each parameter, within its store; the
// quality grid of slot A is the parameter's code, of slot B the code + 6.
constexpr int kSlotGrid[kParams][2] = {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {0, 1}, {4, 9}};

// The fields lie back to back, so parm must already be known to be in 0..5; parameter 2 starts at
// byte 510.
char *name_field(char *store, int16_t parm) { return store + parm * kNameField; }

}  // namespace

void ensure_stores() {
    // qc_buf stands for all nine stores, since they are obtained together; later calls return here
    // and the pointers stay fixed.
    if (g_stores.qc_buf != nullptr) return;
    g_stores.qc_buf = static_cast<uint8_t *>(allocateMemory(12u * MAX_GRID_POINTS, "qc_buf"));
    g_stores.uvpph_buf = static_cast<float *>(
        allocateMemory(10u * MAX_GRID_POINTS * sizeof(float), "uvpph_buf"));
    g_stores.c_uvpph_lat =
        static_cast<float *>(allocateMemory(MAX_GRID_ROWS * sizeof(float), "c_uvpph_lat"));
    g_stores.c_uvpph_lon =
        static_cast<float *>(allocateMemory(MAX_GRID_COLS * sizeof(float), "c_uvpph_lon"));
    g_stores.nrt_uvpph_lat =
        static_cast<float *>(allocateMemory(MAX_GRID_ROWS * sizeof(float), "nrt_uvpph_lat"));
    g_stores.nrt_uvpph_lon =
        static_cast<float *>(allocateMemory(MAX_GRID_COLS * sizeof(float), "nrt_uvpph_lon"));
    g_stores.oz_lat = static_cast<float *>(allocateMemory(MAX_GRID_ROWS * sizeof(float), "oz_lat"));
    g_stores.oz_lon = static_cast<float *>(allocateMemory(MAX_GRID_COLS * sizeof(float), "oz_lon"));
    g_stores.oz_buf = static_cast<int16_t *>(
        allocateMemory(2u * MAX_GRID_POINTS * sizeof(int16_t), "oz_buf"));
}

const Stores &stores() { return g_stores; }

void *slot_grid(int16_t parm, int slot) {
    // Ozone has its own int16 store, so its indices 0 and 1 count from oz_buf, and parameter 5
    // takes float grids 4 and 9. The offset is in elements of the store's type, so it must be
    // added before the pointer becomes void.
    const int g = kSlotGrid[parm][slot];
    if (parm == kOzone) return g_stores.oz_buf + static_cast<size_t>(g) * MAX_GRID_POINTS;
    return g_stores.uvpph_buf + static_cast<size_t>(g) * MAX_GRID_POINTS;
}

uint8_t *slot_qc(int16_t parm, int slot) {
    // For example, ozone slot B is 4 + 6 = 10, the eleventh of the twelve quality grids.
    const int q = parm + 6 * slot;
    return g_stores.qc_buf + static_cast<size_t>(q) * MAX_GRID_POINTS;
}

// Starts again from slot A for file1 and slot B for file2, dropping any earlier exchange. The
// geometry carries the address of the shared dimension pair, so a write through it is seen by
// every parameter of that kind.
void select(int16_t parm, bool climatology) {
    g_sel.buf1 = slot_grid(parm, 0);
    g_sel.buf2 = slot_grid(parm, 1);
    g_sel.qc1 = slot_qc(parm, 0);
    g_sel.qc2 = slot_qc(parm, 1);
    if (parm == kOzone)
        g_sel.geom = {g_stores.oz_lat, g_stores.oz_lon, g_oz_dims};
    else if (climatology)
        g_sel.geom = {g_stores.c_uvpph_lat, g_stores.c_uvpph_lon, g_c_uvpph_dims};
    else
        g_sel.geom = {g_stores.nrt_uvpph_lat, g_stores.nrt_uvpph_lon, g_nrt_uvpph_dims};
}

const Selection &selection() { return g_sel; }

const char *stored_name(int16_t parm, int slot) {
    char *store = slot == 0 ? g_p_files1 : g_p_files2;
    return store == nullptr ? "" : name_field(store, parm);
}

int16_t stored_month(int16_t parm) { return g_prev_mth == nullptr ? -1 : g_prev_mth[parm]; }

void note_ozone_correction(const char *oz_corr_file) {
    if (std::strcmp(oz_corr_file, g_oz_corr) == 0) return;
    // Both name stores are obtained together, so testing one is enough. Before they exist there is
    // no name to forget, but the correction file is still remembered.
    if (g_p_files1 != nullptr) {
        name_field(g_p_files1, kOzone)[0] = '\0';
        name_field(g_p_files2, kOzone)[0] = '\0';
    }
    copy_name(g_oz_corr, oz_corr_file);
}

}  // namespace getanc::front

using namespace getanc::front;

extern "C" int32_t ck_files_in_buf(int16_t clim_flag, int16_t parm_flag, const char *file1,
                                   const char *file2, int16_t month, int16_t *error_flag,
                                   int16_t *read_flag) {
    const getanc::ClassicLock classic;
    const bool clim = clim_flag == 1;
    if (getanc::is_empty_name(file1) || (!clim && getanc::is_empty_name(file2))) return -1;
    if (!getanc::fits_name_field(file1) || (!clim && !getanc::fits_name_field(file2))) {
        getanc::set_err(getanc::Category::BadArgument, "ck_files_in_buf", "File name error: name of %zu characters or more",
                        getanc::kNameField);
        return -1;
    }
    // The cast turns negative codes into large ones, so one comparison covers both ends. It has to
    // pass before parm_flag indexes the name stores.
    if (static_cast<uint16_t>(parm_flag) >= kParams) {
        getanc::set_err(getanc::Category::BadArgument, "ck_files_in_buf", "Invalid parm_flag %d", parm_flag);
        return -1;
    }

    if (g_fst_call) {
        g_p_files1 = static_cast<char *>(allocateMemory(kParams * getanc::kNameField, "p_files1"));
        g_p_files2 = static_cast<char *>(allocateMemory(kParams * getanc::kNameField, "p_files2"));
        g_prev_mth = static_cast<int16_t *>(allocateMemory(kParams * sizeof(int16_t), "prev_mth"));
        // Month -1 marks that none is held. The name fields are not set here: they start as empty
        // strings through the zero fill of allocateMemory.
        for (int p = 0; p < kParams; ++p) g_prev_mth[p] = -1;
        g_fst_call = false;
    }

    // Forget the parameter whose last read failed, whatever this request is for.
    if (static_cast<uint16_t>(*error_flag) < kParams) {
        // An empty stored name cannot equal file1 or file2, which were checked above, so the next
        // request for this parameter reads again. This must precede the comparisons below, because
        // names are stored before the caller's read has succeeded.
        name_field(g_p_files1, *error_flag)[0] = '\0';
        name_field(g_p_files2, *error_flag)[0] = '\0';
        *error_flag = -1;
    }

    *read_flag = 0;
    char *s1 = name_field(g_p_files1, parm_flag);
    char *s2 = name_field(g_p_files2, parm_flag);

    if (clim) {
        // A climatology grid is identified by file and month together, so the same file with
        // another month is read again. Slot B is neither compared nor changed.
        if (std::strcmp(file1, s1) != 0) {
            *read_flag = 1;
            getanc::copy_name(s1, file1);
        } else if (month != g_prev_mth[parm_flag]) {
            *read_flag = 1;
        }
        g_prev_mth[parm_flag] = month;
        return 0;
    }

    // Values and quality swap together so that each grid keeps its own flags. The swap acts on the
    // current selection, so select() must have run for this parameter first. The geometry stays,
    // being common to both slots.
    auto exchange = [] {
        std::swap(g_sel.buf1, g_sel.buf2);
        std::swap(g_sel.qc1, g_sel.qc2);
    };

    if (std::strcmp(file1, s1) == 0 && std::strcmp(file2, s2) == 0) return 0;
    // Ozone slots are never exchanged: unless both names match in place, both files are read.
    if (parm_flag == kOzone) {
        *read_flag = 3;
        getanc::copy_name(s1, file1);
        getanc::copy_name(s2, file2);
        return 0;
    }
    // The pair moved forward. With a in slot A and b in slot B, a request for b and c makes buf1
    // the grid of slot B, and flag 2 has c read into slot A. Names belong to slots, not roles, so
    // s1 becomes c and s2 stays b.
    if (std::strcmp(file1, s2) == 0) {
        *read_flag = 2;
        exchange();
        getanc::copy_name(s1, file2);
        return 0;
    }
    // The pair moved back. With b in slot A and c in slot B, a request for a and b lets slot A
    // serve file2, and flag 1 has a read into slot B, whose name becomes a.
    if (std::strcmp(file2, s1) == 0) {
        *read_flag = 1;
        exchange();
        getanc::copy_name(s2, file1);
        return 0;
    }
    *read_flag = std::strcmp(file2, s2) == 0 ? 1 : 3;
    // The roles stay as selected here. Only a file2 already in slot B is kept, which gives flag 1;
    // otherwise flag 3 reads both, even when slot A already holds file1.
    getanc::copy_name(s1, file1);
    getanc::copy_name(s2, file2);
    return 0;
}
