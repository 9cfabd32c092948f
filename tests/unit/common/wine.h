#pragma once
// Whether the test runs under Wine, asked of Wine itself (its ntdll exports
// wine_get_version). Wine keeps no security descriptors on files and accepts
// certificates that Windows refuses: the tests of those skip under Wine alone, never on
// Windows.

namespace testing_support {

bool running_under_wine();

}  // namespace testing_support
