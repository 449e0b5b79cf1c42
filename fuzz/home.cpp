// The home file's reader on arbitrary bytes: a refusal names a line; a home
// that is read names only devices and buttons it has, every button of its
// own code renders, and it is written and read back unchanged.
#include "codes/home.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

// Every name held by a group, an activity or a step must resolve on this same home. A device an
// activity uses must also report no power problem, and a chosen input must be a button marked as
// an input.
void check_references(const home_t &home) {
    for (const home_group_t &g : home.groups) {
        if (g.devices.empty()) fuzz_fail("a group without members was read");
        for (const std::string &d : g.devices)
            if (!home.device(d)) fuzz_fail("a group names a device the home lacks");
    }
    for (const home_activity_t &a : home.activities) {
        if (home_is_off(a.name)) fuzz_fail("an activity took the name kept for off");
        for (const home_use_t &u : a.uses) {
            const home_device_t *d = home.device(u.device);
            if (!d) fuzz_fail("an activity uses a device the home lacks");
            if (!home_power_problem(*d).empty())
                fuzz_fail("an activity uses a device without its power buttons");
            // An empty input means the activity chooses none, so only a named input is looked up.
            if (!u.input.empty() && (!d->button(u.input) || !d->button(u.input)->input))
                fuzz_fail("an activity chooses an input that is not one");
        }
        for (const home_step_t &s : a.then) {
            // Steps without a device are passed over here; only a step that names a device must
            // find both the device and its button.
            if (s.device.empty()) continue;
            const home_device_t *d = home.device(s.device);
            if (!d || !d->button(s.button)) fuzz_fail("a step presses a button the home lacks");
        }
    }
}

void check_buttons(const home_t &home) {
    for (const home_device_t &d : home.devices) {
        if (!home_name_problem(d.name).empty() || !home_transceiver_problem(d.transceiver).empty())
            fuzz_fail("a device with a bad name or transceiver was read");
        for (const home_button_t &b : d.buttons) {
            std::string pronto;
            std::string err;
            const bool renders = home_button_pronto(b, &pronto, &err) == 0;
            // Exactly the buttons whose kind is not number must render to Pronto; a number button
            // must be refused.
            if (renders != (b.kind != home_code_kind::number))
                fuzz_fail("a button's code does not render as its kind says");
            // The code as velna_codes shows it reads back as the same code.
            home_button_t again;
            // Compares the text forms rather than the button fields: the text read back must write
            // out the same text.
            if (home_button_from_text(home_button_text(b), &again, &err) != 0 ||
                home_button_text(again) != home_button_text(b))
                fuzz_fail("a button's code text does not read back");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    home_t home;
    std::string err;
    if (home_read(text, &home, &err) != 0) {
        if (err.rfind("line ", 0) != 0) fuzz_fail("a home refusal does not name a line");
        // A refusal must also leave home empty, so nothing partly read survives.
        if (!home.empty()) fuzz_fail("a refused home was filled in");
        return 0;
    }
    check_references(home);
    check_buttons(home);
    // Checks stability, not equality with the input: the first write may differ from text, but
    // reading it back and writing again must give the same bytes.
    const std::string written = home_write(home);
    home_t back;
    if (home_read(written, &back, &err) != 0) fuzz_fail("a written home does not read");
    if (home_write(back) != written) fuzz_fail("a home changed on its way through the file");
    return 0;
}
