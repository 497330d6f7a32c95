// USB adapters by identity and the port listing, through a scripted enumerator.
#include <gtest/gtest.h>

#include "transport/serial/fake_enumerator.h"
#include "transport/serial/serial.h"

namespace kv::transport::serial {
namespace {

using testing::FakeEnumerator;
using testing::Listing;
using testing::plainPort;
using testing::usbPort;

// Drives the listing and identity functions with scripted enumerators, each loaded with one
// listing that is either a set of ports or an error, so the results do not depend on the machine's
// own ports. Records are compared whole through SerialDevice's equality and failures by their full
// text, so order and wording are part of what is checked. Three of the tests add a second
// enumerator whose listing fails, to show how each function reports or hides that error.
TEST(USBIdentity, Rule) {
  struct Case {
    platform::SerialPortInfo port;
    const char* identity;
  };
  const Case cases[] = {
      {usbPort("COM3", "0403", "6001", "A50285BI"), "0403:6001:A50285BI"},
      {usbPort("COM3", "10C4", "EA60", " 0001 "), "10C4:EA60: 0001 "},  // used as reported, not trimmed
      {usbPort("COM3", "0403", "6001", "Nº-ü"), "0403:6001:Nº-ü"},
      {usbPort("COM3", "0000", "6001", "A1"), ""},  // no vendor
      {usbPort("COM3", "403", "6001", "A1"), ""},   // ids of 4 characters only
      {usbPort("COM3", "0403", "06001", "A1"), ""},
      {usbPort("COM3", "", "", "A1"), ""},
      {usbPort("COM3", "0403", "6001", ""), ""},        // no serial number
      {usbPort("COM3", "0403", "6001", "   "), ""},     // blank
      {usbPort("COM3", "0403", "6001", "\u3000"), ""},  // blank in another script
      {usbPort("COM3", "0403", "6001", "A\t1"), ""},    // control characters
      {usbPort("COM3", "0403", "6001", "A1\x7f"), ""},
      {usbPort("COM3", "0403", "6001", "A\u00851"), ""},  // a C1 control
      {plainPort("COM1"), ""},                            // not USB
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usbIdentity(c.port), c.identity) << "serial \"" << c.port.serialNumber << "\"";
  }
}

TEST(ListSerialPorts, SortedNamesOrTheError) {
  // Given out of order, so that a listing returned unsorted would fail.
  FakeEnumerator ports({Listing(std::vector<platform::SerialPortInfo>{
      plainPort("COM10"), usbPort("COM3", "0403", "6001", "A1"), plainPort("COM1"), plainPort("/dev/ttyS0")})});
  auto names = ListSerialPorts(ports);
  ASSERT_TRUE(names.ok());
  // The slash (0x2F) sorts before C (0x43), COM1 before COM10 as its prefix, and COM10 before COM3
  // because 1 is below 3.
  EXPECT_EQ(*names, (std::vector<std::string>{"/dev/ttyS0", "COM1", "COM10", "COM3"}));

  FakeEnumerator broken({Listing(Error("enumeration failed"))});
  auto none = ListSerialPorts(broken);
  ASSERT_FALSE(none.ok());
  // The cause comes through without a prefix, unlike in serialDevicePath.
  EXPECT_EQ(none.error().text(), "enumeration failed");
}

TEST(DescribeSerialPorts, DetailsOfKnownUSBPorts) {
  // COM4 has a product text but vendor 0000, so it must keep the text while its identity stays
  // empty.
  FakeEnumerator ports({Listing(
      std::vector<platform::SerialPortInfo>{plainPort("COM1"), usbPort("COM3", "0403", "6001", "A1", "FT232R USB UART"),
                                            usbPort("COM4", "0000", "0000", "", "Unknown adapter")})});
  // Neither sorted nor in the enumerator's order, which shows that the result follows the names
  // given.
  const std::vector<std::string> names{"COM4", "COM1", "COM3", "COM9"};
  EXPECT_EQ(DescribeSerialPorts(names, ports), (std::vector<SerialDevice>{
                                                   {"COM4", "Unknown adapter", ""},
                                                   {"COM1", "", ""},
                                                   {"COM3", "FT232R USB UART", "0403:6001:A1"},
                                                   {"COM9", "", ""},  // gone since the listing
                                               }));
  FakeEnumerator broken({Listing(Error("enumeration failed"))});
  // The function has no way to return an error, so a failed listing must still yield the name with
  // empty details.
  EXPECT_EQ(DescribeSerialPorts({"COM3"}, broken), (std::vector<SerialDevice>{{"COM3", "", ""}}));
}

TEST(SerialDevicePath, OneAdapterPerIdentity) {
  // A1 and a1 differ only in case and must stay two adapters, while the two TWIN ports share one
  // identity and must not be resolved to either.
  const std::vector<platform::SerialPortInfo> machine{
      plainPort("COM1"),
      usbPort("COM7", "0403", "6001", "A1"),
      usbPort("COM8", "0403", "6001", "TWIN"),
      usbPort("COM9", "0403", "6001", "TWIN"),
      usbPort("", "0403", "6001", "NONAME"),  // not yet named by the system
      usbPort("COM5", "0403", "6001", "a1"),
  };
  struct Case {
    const char* identity;
    // The port name when ok is true, otherwise the whole error text.
    const char* result;
    bool ok;
  };
  const Case cases[] = {
      {"0403:6001:A1", "COM7", true},
      {"0403:6001:a1", "COM5", true},  // case matters
      {"0403:6001:TWIN", "mais de uma porta tem a mesma identidade USB. Selecione a porta manualmente", false},
      {"0403:6001:NONAME", "adaptador USB vinculado ausente. Reconecte o dispositivo ou edite o perfil", false},
      {"0403:6001:B2", "adaptador USB vinculado ausente. Reconecte o dispositivo ou edite o perfil", false},
  };
  for (const auto& c : cases) {
    // A new enumerator per row gives every lookup the same listing, whatever the rows before it
    // consumed.
    FakeEnumerator ports({Listing(machine)});
    auto path = serialDevicePath(c.identity, ports);
    if (c.ok) {
      // Stops the test before the dereference below. The streamed text is evaluated only on
      // failure, so a good result is not asked for its error.
      ASSERT_TRUE(path.ok()) << c.identity << ": " << path.error().text();
      EXPECT_EQ(*path, c.result);
    } else {
      ASSERT_FALSE(path.ok()) << c.identity;
      EXPECT_EQ(path.error().text(), c.result);
    }
  }
  FakeEnumerator broken({Listing(Error("SetupDiGetClassDevs: access denied"))});
  auto path = serialDevicePath("0403:6001:A1", broken);
  ASSERT_FALSE(path.ok());
  // The wrapped error reads as prefix, colon, cause, so the system's own message stays visible.
  EXPECT_EQ(path.error().text(), "não foi possível identificar o adaptador USB: SetupDiGetClassDevs: access denied");
}

TEST(SerialUSBDevices, OnlyNamedUSBPorts) {
  // COM1 fails only the USB condition and the B2 port only the name condition, so dropping either
  // one from the filter breaks this test.
  FakeEnumerator ports({Listing(std::vector<platform::SerialPortInfo>{
      plainPort("COM1"), usbPort("COM7", "0403", "6001", "A1", "FT232R"), usbPort("", "0403", "6001", "B2")})});
  auto usb = serialUSBDevices(ports);
  ASSERT_TRUE(usb.ok());
  EXPECT_EQ(*usb, (std::vector<SerialDevice>{{"COM7", "FT232R", "0403:6001:A1"}}));
}

}  // namespace
}  // namespace kv::transport::serial
