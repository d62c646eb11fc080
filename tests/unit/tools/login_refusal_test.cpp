// Why a login failed, in words, from the Login Responses the target sent:
// each status class 2 and 3 detail that says who refused what, the initiator
// refusing a target that did not prove itself in mutual CHAP, and answers cut
// short or missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/boot/given_target.h"

namespace {

// A Login Response PDU with its status and its keys as data.
std::vector<uint8_t> Answer(uint8_t Class, uint8_t Detail, const std::string &Keys = "") {
  // The fixed 48-byte header comes first, and the keys are appended behind it.
  std::vector<uint8_t> Pdu(48, 0);
  // 0x23 is the Login Response opcode.
  Pdu[0] = 0x23;
  // The data length is 24 bits, high byte first, in bytes 5 to 7. It is taken before padding, so
  // it counts the keys alone.
  Pdu[5] = static_cast<uint8_t>(Keys.size() >> 16);
  Pdu[6] = static_cast<uint8_t>(Keys.size() >> 8);
  Pdu[7] = static_cast<uint8_t>(Keys.size());
  Pdu[36] = Class;
  Pdu[37] = Detail;
  Pdu.insert(Pdu.end(), Keys.begin(), Keys.end());
  // Data segments are padded to a multiple of 4: "AuthMethod=CHAP" has 15 bytes, so 48 + 15 = 63
  // grows to 64. Without it the next response in a joined stream would start in the wrong place.
  Pdu.resize((Pdu.size() + 3) & ~size_t(3), 0);
  return Pdu;
}

// Puts responses end to end, as they arrive on the connection, so the code under test has to find
// each one by its length.
std::vector<uint8_t> Joined(std::vector<std::vector<uint8_t>> Pdus) {
  std::vector<uint8_t> All;
  for (const std::vector<uint8_t> &Pdu : Pdus) {
    All.insert(All.end(), Pdu.begin(), Pdu.end());
  }
  return All;
}

TEST(LoginRefusalTest, WhoRefusedWhat) {
  // The last two fields are the initiator's CHAP user and the target's. With the target's left
  // empty the login is one-way CHAP.
  const boot::LOGIN_PARTIES Chap = {"10.0.0.1:3260", "iqn.x:disk", "iqn.y:board",
                                    "10.0.0.2",      "alice",      ""};
  boot::LOGIN_PARTIES Mutual = Chap;
  Mutual.TargetChapUser = "disk";
  boot::LOGIN_PARTIES NoChap = Chap;
  NoChap.ChapUser = "";
  std::vector<uint8_t> Cut = Answer(2, 1);
  // 40 bytes still include the status at 36 and 37, yet the header is incomplete. The answer must
  // count as missing and not be reported as 02/01.
  Cut.resize(40);
  struct CASE {
    const char *Name;
    std::vector<uint8_t> Received;
    boot::LOGIN_PARTIES Parties;
    const char *Said;
  };
  // A refusal may follow successful steps, as in the 00/00 then 02/01 row. In the two mutual rows
  // every status is 00/00, so the target refused nothing and the fault is found from the keys:
  // CHAP_R present means a wrong proof, absent means none was given. Those key strings carry
  // explicit lengths, 9 and 24, because they contain zero bytes that would otherwise end them
  // early. Status details are shown in hex, so 0x42 reads 02/42.
  const CASE Cases[] = {
      {"nothing", {}, Chap, "the target at 10.0.0.1:3260 closed the connection without answering"},
      {"cut short", Cut, Chap, "closed the connection without answering"},
      {"authentication failure", Joined({Answer(0, 0, "AuthMethod=CHAP"), Answer(2, 1)}), Chap,
       "the target at 10.0.0.1:3260 refused the CHAP login of user alice: the password is wrong "
       "or the target has no such account (authentication failure, login status 02/01)"},
      {"CHAP wanted", Answer(2, 1), NoChap,
       "refused the login without CHAP: it wants a CHAP user and password (authentication "
       "failure, login status 02/01)"},
      {"authorization failure", Answer(2, 2), Chap,
       "the target at 10.0.0.1:3260 does not let initiator iqn.y:board from 10.0.0.2 log in to "
       "iqn.x:disk (authorization failure, login status 02/02)"},
      {"not found", Answer(2, 3), Chap,
       "has no target iqn.x:disk that initiator iqn.y:board from 10.0.0.2 may see (not found, "
       "login status 02/03)"},
      {"another detail", Answer(2, 6), Chap, "(too many connections, login status 02/06)"},
      {"a detail no one named", Answer(2, 0x42), Chap,
       "refused the login to iqn.x:disk (login "
       "status 02/42)"},
      {"the target's error", Answer(3, 1), Chap,
       "could not take the login to iqn.x:disk (service unavailable, login status 03/01)"},
      {"mutual CHAP answer that did not prove the target",
       Joined({Answer(0, 0, std::string("CHAP_A=5\0", 9)),
               Answer(0, 0, std::string("CHAP_N=disk\0CHAP_R=0x00\0", 24))}),
       Mutual,
       "the initiator refused the target: iqn.x:disk did not prove itself with the secret of disk "
       "(mutual CHAP; check target_password)"},
      {"mutual CHAP without the target's answer", Answer(0, 0, "AuthMethod=CHAP"), Mutual,
       "the initiator refused the target: iqn.x:disk did not authenticate itself as disk"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string Said = boot::LoginRefusal(Case.Received, Case.Parties);
    // Looks for a part of the sentence, so a row may leave out wording that another row already
    // covers.
    EXPECT_NE(Said.find(Case.Said), std::string::npos) << Said;
  }
}

}  // namespace
