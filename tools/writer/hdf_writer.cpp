// Writes an HdfDesc as an HDF4 file: data sets and global attributes through the
// SD interface, vgroups through the H and V interfaces on the same file.
//
// Order on one file: SDstart creates the file; the data sets are created and
// written and their references taken while SD is open; then Hopen (read-write)
// and Vstart add the vgroups, which refer to those references; Vend and Hclose
// end the V and H access; SDend last, which writes the SD metadata and closes the
// file. Both the data sets and the vgroups survive in that order.
#include "writer.hpp"

#include <hdf/mfhdf.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace writer {

namespace {

// Closes an HDF identifier when it goes out of scope, unless closed already.
class Handle {
public:
    using Close = intn (*)(int32);
    Handle(int32 id, Close close) : id_(id), close_(close) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { (void)finish(); }
    int32 get() const { return id_; }
    // Closes now and returns the close call's result.
    intn finish() {
        const int32 id = std::exchange(id_, FAIL);
        if (id == FAIL) return SUCCEED;
        return close_(id);
    }

private:
    int32 id_;
    Close close_;
};

intn sd_end(int32 id) { return SDend(id); }
intn sd_endaccess(int32 id) { return SDendaccess(id); }
intn h_close(int32 id) { return Hclose(id); }
intn v_end(int32 id) { return Vend(id); }
intn v_detach(int32 id) { return Vdetach(id) == FAIL ? FAIL : SUCCEED; }
intn vs_detach(int32 id) { return VSdetach(id) == FAIL ? FAIL : SUCCEED; }

[[noreturn]] void fail(const std::string &path, const std::string &call) {
    throw std::runtime_error(path + ": " + call + " failed");
}

void write_dataset(const std::string &path, int32 sdfid, const Dataset &d, int32 &ref) {
    if (d.dims.empty()) fail(path, "SDcreate (rank 0) for " + d.name);
    std::size_t n = 1;
    for (int32_t v : d.dims) {
        if (v < 0) fail(path, "SDcreate (negative size) for " + d.name);
        n *= static_cast<std::size_t>(v);
    }
    if (d.bytes.size() != n * type_size(d.type)) {
        fail(path, "SDcreate (" + std::to_string(d.bytes.size()) + " bytes for " +
                       std::to_string(n) + " values) for " + d.name);
    }
    std::vector<int32> dims(d.dims.begin(), d.dims.end());
    Handle sds(SDcreate(sdfid, d.name.c_str(), static_cast<int32>(d.type),
                        static_cast<int32>(dims.size()), dims.data()),
               &sd_endaccess);
    if (sds.get() == FAIL) fail(path, "SDcreate for " + d.name);
    if (n > 0) {
        std::vector<int32> start(dims.size(), 0);
        // SDwritedata takes a non-const buffer but only reads it.
        void *data = const_cast<unsigned char *>(d.bytes.data());
        if (SDwritedata(sds.get(), start.data(), nullptr, dims.data(), data) == FAIL) {
            fail(path, "SDwritedata for " + d.name);
        }
    }
    ref = SDidtoref(sds.get());
    if (ref == FAIL) fail(path, "SDidtoref for " + d.name);
    if (sds.finish() == FAIL) fail(path, "SDendaccess for " + d.name);
}

void write_vdata_member(const std::string &path, int32 fid, int32 vg, const std::string &name) {
    Handle vs(VSattach(fid, -1, "w"), &vs_detach);
    if (vs.get() == FAIL) fail(path, "VSattach for vdata " + name);
    if (VSfdefine(vs.get(), "value", DFNT_INT32, 1) == FAIL) fail(path, "VSfdefine for vdata " + name);
    if (VSsetfields(vs.get(), "value") == FAIL) fail(path, "VSsetfields for vdata " + name);
    const int32 value = 1;
    if (VSwrite(vs.get(), reinterpret_cast<const uint8 *>(&value), 1, FULL_INTERLACE) != 1) {
        fail(path, "VSwrite for vdata " + name);
    }
    if (VSsetname(vs.get(), name.c_str()) == FAIL) fail(path, "VSsetname for vdata " + name);
    if (Vinsert(vg, vs.get()) == FAIL) fail(path, "Vinsert for vdata " + name);
    if (vs.finish() == FAIL) fail(path, "VSdetach for vdata " + name);
}

void write_vgroups(const std::string &path, const HdfDesc &desc, const std::vector<int32> &refs) {
    Handle fid(Hopen(path.c_str(), DFACC_RDWR, 0), &h_close);
    if (fid.get() == FAIL) fail(path, "Hopen");
    if (Vstart(fid.get()) == FAIL) fail(path, "Vstart");
    Handle v(fid.get(), &v_end);
    for (const Vgroup &g : desc.vgroups) {
        Handle vg(Vattach(fid.get(), -1, "w"), &v_detach);
        if (vg.get() == FAIL) fail(path, "Vattach for vgroup " + g.name);
        if (Vsetname(vg.get(), g.name.c_str()) == FAIL) fail(path, "Vsetname for vgroup " + g.name);
        for (const Member &m : g.members) {
            if (m.kind == Member::Kind::Vdata) {
                write_vdata_member(path, fid.get(), vg.get(), m.vdata_name);
                continue;
            }
            if (m.dataset >= refs.size()) {
                fail(path, "Vaddtagref (no data set " + std::to_string(m.dataset) + ") for vgroup " + g.name);
            }
            const int32 tag = m.as_sd ? DFTAG_SD : DFTAG_NDG;
            if (Vaddtagref(vg.get(), tag, refs[m.dataset]) == FAIL) {
                fail(path, "Vaddtagref for vgroup " + g.name);
            }
        }
        if (vg.finish() == FAIL) fail(path, "Vdetach for vgroup " + g.name);
    }
    if (v.finish() == FAIL) fail(path, "Vend");
    if (fid.finish() == FAIL) fail(path, "Hclose");
}

}  // namespace

void write_hdf(const std::string &path, const HdfDesc &desc) {
    Handle sd(SDstart(path.c_str(), DFACC_CREATE), &sd_end);
    if (sd.get() == FAIL) fail(path, "SDstart");

    std::vector<int32> refs(desc.datasets.size(), FAIL);
    for (std::size_t k = 0; k < desc.datasets.size(); ++k) write_dataset(path, sd.get(), desc.datasets[k], refs[k]);

    if (!desc.vgroups.empty()) write_vgroups(path, desc, refs);

    for (const Attr &a : desc.attrs) {
        if (a.value.count < 0 ||
            a.value.bytes.size() != static_cast<std::size_t>(a.value.count) * type_size(a.value.type)) {
            fail(path, "SDsetattr (" + std::to_string(a.value.bytes.size()) + " bytes for " +
                           std::to_string(a.value.count) + " values) for " + a.name);
        }
        if (SDsetattr(sd.get(), a.name.c_str(), static_cast<int32>(a.value.type), a.value.count,
                      a.value.bytes.data()) == FAIL) {
            fail(path, "SDsetattr for " + a.name);
        }
    }
    if (sd.finish() == FAIL) fail(path, "SDend");
}

}  // namespace writer
