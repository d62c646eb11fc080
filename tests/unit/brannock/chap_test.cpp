// CHAP with MD5 in the security stage: the response computed over identifier,
// secret and challenge (checked against OpenSSL's MD5), and the exchange step
// by step as the login drives it, one-way and mutual, with the answers a
// target must not get away with.
#include "drivers/brannock/chap.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "drivers/brannock/text_keys.h"
#include "tests/unit/brannock/fake_rng.h"
#include "tests/unit/brannock/login_keys_fixture.h"

namespace {

// Length comes back from EVP_Digest, so the vector holds exactly the digest, 16 bytes for MD5, and
// not the whole EVP_MAX_MD_SIZE buffer.
std::vector<UINT8> OpenSslMd5(const std::vector<UINT8> &Data) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  EVP_Digest(Data.data(), Data.size(), Digest, &Length, EVP_md5(), nullptr);
  return std::vector<UINT8>(Digest, Digest + Length);
}

// The CHAP response an independent MD5 gives.
std::vector<UINT8> ExpectedResponse(UINT8 Identifier, const std::string &Secret,
                                    const std::vector<UINT8> &Challenge) {
  // The braces make one element that holds the identifier; parentheses would make that many zero
  // bytes instead. The secret goes in without its terminating null, and the order identifier,
  // secret, challenge is part of the result.
  std::vector<UINT8> Data{Identifier};
  Data.insert(Data.end(), Secret.begin(), Secret.end());
  Data.insert(Data.end(), Challenge.begin(), Challenge.end());
  return OpenSslMd5(Data);
}

// Writes two upper-case digits per byte and keeps leading zeros, so the length of the text gives
// the number of bytes: 0A FF becomes 0x0AFF.
std::string HexText(const std::vector<UINT8> &Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out = "0x";
  for (UINT8 Byte : Bytes) {
    Out += Digits[Byte >> 4];
    Out += Digits[Byte & 0xF];
  }
  return Out;
}

// Gives bytes that rise by one, so a shifted or swapped byte shows up in a comparison.
// Counting(0xA1, 16) runs from A1 to B0; the cast wraps values past FF.
std::vector<UINT8> Counting(UINT8 First, size_t Count) {
  std::vector<UINT8> Bytes(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Bytes[Index] = (UINT8)(First + Index);
  }
  return Bytes;
}

TEST(ChapComputeResponse, Md5OverIdentifierSecretAndChallenge) {
  const std::string Secret = "twelve-bytes";
  std::vector<UINT8> Challenge = Counting(0x30, 16);
  UINT8 Response[16];
  ASSERT_EQ(ChapComputeResponse(1, (const UINT8 *)Secret.data(), Secret.size(), Challenge.data(),
                                Challenge.size(), Response),
            EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Response, Response + 16), ExpectedResponse(1, Secret, Challenge));
}

TEST(ChapComputeResponse, SecretsOfTenBytesOrFewerAreRefused) {
  std::vector<UINT8> Challenge = Counting(0, 16);
  // 10 is the longest length refused and 11 the shortest accepted. The data pointer of an empty
  // std::string is not null, so the zero case is about the length and not about a missing pointer.
  for (size_t Length : {0, 1, 10, 11, 16}) {
    std::string Secret(Length, 's');
    UINT8 Response[16] = {};
    EXPECT_EQ(ChapComputeResponse(9, (const UINT8 *)Secret.data(), Length, Challenge.data(),
                                  Challenge.size(), Response),
              Length <= 10 ? EFI_PROTOCOL_ERROR : EFI_SUCCESS)
        << Length << "-byte secret";
  }
}

// ---------------------------------------------------------------------------
// The exchange
// ---------------------------------------------------------------------------

constexpr char InitiatorSecret[] = "initiator-secret";  // 16 bytes
// Differs from the initiator's secret in both text and length, so using one in place of the other
// changes the digest.
constexpr char TargetSecret[] = "target-secret12";      // 15 bytes

// Drives the exchange through two calls, one that builds a request and one that checks an answer.
// Connection.AuthStep says where the exchange stands and Session.AuthData holds the configuration
// and the state between calls. Tests either walk through the steps in order or set AuthStep to
// start in the middle.
class ChapExchangeTest : public LoginKeysTest {
 protected:
  ChapExchangeTest() {
    std::strcpy(Session.InitiatorName, "iqn.2024-01.org.example:initiator");
    std::strcpy(Session.SessionSettings.TargetName, "iqn.2024-01.org.example:disk");
    ISCSI_CHAP_SETTINGS &Chap = Session.AuthData.Config;
    // One-way is the default. The reverse name and secret are filled in all the same, so a mutual
    // test only has to change ChapType, and must do so before the first request.
    Chap.ChapType = ISCSI_CHAP_UNI;
    std::strcpy(Chap.ChapName, "initiator-user");
    std::strcpy(Chap.ChapSecret, InitiatorSecret);
    std::strcpy(Chap.ReverseChapName, "target-user");
    std::strcpy(Chap.ReverseChapSecret, TargetSecret);
  }

  // One request of the current step: its key text, with the T bit reported.
  std::string Request(EFI_STATUS *Status, bool *Transit) {
    // Starts at zero, so a T bit seen afterwards was set while the request was built.
    UINT8 Flags = 0;
    std::string Text = RequestText(ChapAppendRequestKeys, Status, &Flags);
    *Transit = (Flags & ISCSI_LOGIN_TRANSIT) != 0;
    return Text;
  }

  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. The step in
  // the messages is read after the request, so where building the text moves the step, the new one
  // is printed.
  std::string RequestOk(bool ExpectTransit) {
    EFI_STATUS Status;
    bool Transit;
    std::string Text = Request(&Status, &Transit);
    EXPECT_EQ(Status, EFI_SUCCESS) << "step " << (int)Connection.AuthStep;
    EXPECT_EQ(Transit, ExpectTransit) << "T bit in step " << (int)Connection.AuthStep;
    return Text;
  }

  // The queue is flushed whether the answer was accepted or refused; otherwise the keys of one
  // answer would still be there when the next one is checked.
  EFI_STATUS Answer(const std::string &Text) {
    QueueAnswer(Text);
    EFI_STATUS Status = ChapCheckAnswer(&Connection);
    PacketQueueFlush(&Connection.ResponseQueue);
    return Status;
  }

  // Runs the exchange up to the target's challenge.
  void UpToTheChallenge() {
    // The first request leaves the step alone; it is the accepted answer that moves it to
    // CHAP_STEP_ALGORITHM. A failed ASSERT in here ends this helper only, and the calling test
    // runs on.
    RequestOk(false);
    ASSERT_EQ(Answer(Keys({"TargetPortalGroupTag=1", "AuthMethod=CHAP"})), EFI_SUCCESS);
    ASSERT_EQ(Connection.AuthStep, CHAP_STEP_ALGORITHM);
    // Here the request itself moves the step, since CHAP_STEP_CHALLENGE has nothing to send and
    // only waits for the target. 5 is the number CHAP gives to MD5.
    ASSERT_EQ(RequestOk(false), Keys({"CHAP_A=5"}));
    ASSERT_EQ(Connection.AuthStep, CHAP_STEP_CHALLENGE);
  }

  // Built on the fixture's Fake, which belongs to the base class and therefore exists before this
  // member and outlives it.
  FakeRng Rng{Fake};
  std::vector<UINT8> Challenge = Counting(0x11, 16);
};

TEST_F(ChapExchangeTest, OneWay) {
  // The whole text is compared, not single keys, so an extra key or another order fails too.
  EXPECT_EQ(Printable(RequestOk(false)),
            Printable(Keys({"InitiatorName=iqn.2024-01.org.example:initiator", "SessionType=Normal",
                            "TargetName=iqn.2024-01.org.example:disk", "AuthMethod=CHAP"})));
  EXPECT_EQ(Answer(Keys({"TargetPortalGroupTag=1", "AuthMethod=CHAP"})), EFI_SUCCESS);
  // The tag is taken from the first answer and kept in the session as a number.
  EXPECT_EQ(Session.TargetPortalGroupTag, 1);
  EXPECT_EQ(RequestOk(false), Keys({"CHAP_A=5"}));
  // The target picks the identifier, 7 here, and the expected response below must be computed with
  // that same value.
  EXPECT_EQ(Answer(Keys({"CHAP_A=5", "CHAP_I=7", "CHAP_C=" + HexText(Challenge)})), EFI_SUCCESS);
  EXPECT_EQ(Connection.AuthStep, CHAP_STEP_RESPONSE);
  std::string Response = HexText(ExpectedResponse(7, InitiatorSecret, Challenge));
  EXPECT_EQ(Printable(RequestOk(true)),
            Printable(Keys({"CHAP_N=initiator-user", "CHAP_R=" + Response})));
  EXPECT_EQ(Answer(""), EFI_SUCCESS) << "one-way: the target only moves on";
  EXPECT_TRUE(Rng.Requests.empty()) << "one-way CHAP sends no challenge of its own";
}

TEST_F(ChapExchangeTest, Mutual) {
  Session.AuthData.Config.ChapType = ISCSI_CHAP_MUTUAL;
  UpToTheChallenge();
  // 200 does not fit a signed byte, so an identifier widened with its sign would give another
  // digest than the expected one.
  ASSERT_EQ(Answer(Keys({"CHAP_A=5", "CHAP_I=200", "CHAP_C=" + HexText(Challenge)})), EFI_SUCCESS);
  // The fake RNG gives A0 for the identifier, then A1 .. B0 for the challenge.
  std::string Response = HexText(ExpectedResponse(200, InitiatorSecret, Challenge));
  std::vector<UINT8> OurChallenge = Counting(0xA1, 16);
  // The identifier goes out in decimal, A0 as 160, while the challenge and response go out in
  // hexadecimal. One request both answers the target and challenges it.
  EXPECT_EQ(Printable(RequestOk(true)),
            Printable(Keys({"CHAP_N=initiator-user", "CHAP_R=" + Response, "CHAP_I=160",
                            "CHAP_C=" + HexText(OurChallenge)})));
  EXPECT_EQ(Connection.AuthStep, CHAP_STEP_VERIFY);

  // The proof runs the other way: our identifier, the target's secret and our challenge. Nothing
  // the target sent goes into it.
  std::string Proof = HexText(ExpectedResponse(160, TargetSecret, OurChallenge));
  EXPECT_EQ(Answer(Keys({"CHAP_N=target-user", "CHAP_R=" + Proof})), EFI_SUCCESS);
}

// The target's answer to our challenge, and the answers that must fail.
TEST_F(ChapExchangeTest, MutualTargetResponses) {
  Session.AuthData.Config.ChapType = ISCSI_CHAP_MUTUAL;
  UpToTheChallenge();
  // Identifier 1 belongs to the target's challenge; the reflected response in the table is
  // computed with it, while a true proof needs our 160.
  ASSERT_EQ(Answer(Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=" + HexText(Challenge)})), EFI_SUCCESS);
  RequestOk(true);
  std::vector<UINT8> OurChallenge = Counting(0xA1, 16);
  std::string Proof = HexText(ExpectedResponse(160, TargetSecret, OurChallenge));
  // Identifier and challenge are the right ones, so the secret is the only thing wrong with this
  // response.
  std::string Other = HexText(ExpectedResponse(160, "another-secret", OurChallenge));
  struct CASE {
    const char *Name;
    // Hides the helper of the same name only inside the struct; the table below still calls the
    // helper.
    std::string Keys;
    EFI_STATUS Status;
  };
  // A well-formed response with the wrong value gives EFI_SECURITY_VIOLATION, a missing key or a
  // wrong length gives EFI_PROTOCOL_ERROR. Proof is 0x and 32 digits, so its first 32 characters
  // are 0x and 30 digits, 15 bytes; adding 00 makes 17. The name the target gives must be present
  // but is not compared.
  const CASE Cases[] = {
      {"another target secret", Keys({"CHAP_N=target-user", "CHAP_R=" + Other}),
       EFI_SECURITY_VIOLATION},
      {"our own response reflected",
       Keys({"CHAP_N=target-user",
             "CHAP_R=" + HexText(ExpectedResponse(1, InitiatorSecret, Challenge))}),
       EFI_SECURITY_VIOLATION},
      {"15 bytes", Keys({"CHAP_N=target-user", "CHAP_R=" + Proof.substr(0, 32)}),
       EFI_PROTOCOL_ERROR},
      {"17 bytes", Keys({"CHAP_N=target-user", "CHAP_R=" + Proof + "00"}), EFI_PROTOCOL_ERROR},
      {"2048 bytes", Keys({"CHAP_N=target-user", "CHAP_R=0x" + std::string(4096, 'F')}),
       EFI_PROTOCOL_ERROR},
      {"no CHAP_N", Keys({"CHAP_R=" + Proof}), EFI_PROTOCOL_ERROR},
      {"no CHAP_R", Keys({"CHAP_N=target-user"}), EFI_PROTOCOL_ERROR},
      {"any CHAP_N will do", Keys({"CHAP_N=someone", "CHAP_R=" + Proof}), EFI_SUCCESS},
      {"lower-case digits",
       Keys({"CHAP_N=x", "CHAP_R=0x" +
                             [&] {
                               // Drops the 0x first, because the row writes that prefix itself;
                               // only the digits are changed to lower case.
                               std::string Lower = Proof.substr(2);
                               for (char &C : Lower)
                                 C = (char)std::tolower(C);
                               return Lower;
                             }()}),
       EFI_SUCCESS},
  };
  // All rows answer the same challenge without a new login. That works because the check leaves
  // the step at CHAP_STEP_VERIFY after a refusal and after a success alike.
  for (const CASE &Case : Cases) {
    EXPECT_EQ(Answer(Case.Keys), Case.Status) << Case.Name;
    EXPECT_EQ(Connection.AuthStep, CHAP_STEP_VERIFY) << Case.Name;
  }
}

// The same secret both ways lets anyone who can talk to the initiator answer
// its challenge with the initiator's own response (a reflection): a response
// equal to the one our own secret gives is refused, and so a target, however
// right, for as long as the two secrets are equal.
TEST_F(ChapExchangeTest, ResponseOurOwnSecretWouldGiveIsRefused) {
  struct CASE {
    const char *Name;
    std::string ReverseSecret;  // configured
    std::string AnsweredWith;   // the secret the target's response is made with
    EFI_STATUS Status;
  };
  const CASE Cases[] = {
      {"secrets that differ", TargetSecret, TargetSecret, EFI_SUCCESS},
      {"our secret reflected", TargetSecret, InitiatorSecret, EFI_SECURITY_VIOLATION},
      {"the same secret both ways", InitiatorSecret, InitiatorSecret, EFI_SECURITY_VIOLATION},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Connection.AuthStep = CHAP_STEP_INITIAL;
    Session.AuthData.Config.ChapType = ISCSI_CHAP_MUTUAL;
    std::memset(Session.AuthData.Config.ReverseChapSecret, 0, ISCSI_CHAP_SECRET_SIZE);
    std::memcpy(Session.AuthData.Config.ReverseChapSecret, Case.ReverseSecret.data(),
                Case.ReverseSecret.size());
    Rng.Requests.clear();
    UpToTheChallenge();
    ASSERT_EQ(Answer(Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=" + HexText(Challenge)})), EFI_SUCCESS);
    RequestOk(true);
    const CHAP_EXCHANGE_STATE &Exchange = Session.AuthData.Exchange;
    std::vector<UINT8> Ours(Exchange.OutChallenge,
                            Exchange.OutChallenge + Exchange.OutChallengeLength);
    std::string Proof =
        HexText(ExpectedResponse((UINT8)Exchange.OutIdentifier, Case.AnsweredWith, Ours));
    EXPECT_EQ(Answer(Keys({"CHAP_N=target-user", "CHAP_R=" + Proof})), Case.Status);
  }
}

TEST_F(ChapExchangeTest, ChallengeAnswers) {
  std::string C = "CHAP_C=" + HexText(Challenge);
  struct CASE {
    const char *Name;
    std::string Keys;
    EFI_STATUS Status;
  };
  // Two digits make a byte, so 2048 digits are 1024 bytes, the most that is accepted, and 2050
  // digits are one byte too many. The algorithm must be exactly the one offered: a list that
  // contains 5 is refused as well.
  const CASE Cases[] = {
      {"CHAP_A 7", Keys({"CHAP_A=7", "CHAP_I=1", C}), EFI_PROTOCOL_ERROR},
      {"CHAP_A list", Keys({"CHAP_A=5,7", "CHAP_I=1", C}), EFI_PROTOCOL_ERROR},
      {"no CHAP_A", Keys({"CHAP_I=1", C}), EFI_PROTOCOL_ERROR},
      {"no CHAP_I", Keys({"CHAP_A=5", C}), EFI_PROTOCOL_ERROR},
      {"CHAP_I not a number", Keys({"CHAP_A=5", "CHAP_I=one", C}), EFI_PROTOCOL_ERROR},
      {"no CHAP_C", Keys({"CHAP_A=5", "CHAP_I=1"}), EFI_PROTOCOL_ERROR},
      {"CHAP_C of 1025 bytes", Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x" + std::string(2050, 'a')}),
       EFI_PROTOCOL_ERROR},
      {"CHAP_C of 1024 bytes", Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x" + std::string(2048, 'a')}),
       EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    // Set again for each row, since an accepted challenge moves the step on and the next row would
    // be out of step.
    Connection.AuthStep = CHAP_STEP_CHALLENGE;
    CHAP_EXCHANGE_STATE &Exchange = Session.AuthData.Exchange;
    // Fills the state with a known pattern, then gives the length a value of its own. A refused
    // answer must leave both as they are, which shows that nothing was written before the refusal.
    std::memset(&Exchange, 0x5A, sizeof(Exchange));
    Exchange.InChallengeLength = 16;
    EXPECT_EQ(Answer(Case.Keys), Case.Status) << Case.Name;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Connection.AuthStep, CHAP_STEP_RESPONSE) << Case.Name;
      EXPECT_EQ(Exchange.InChallengeLength, 1024u) << Case.Name;
    } else {
      EXPECT_EQ(Connection.AuthStep, CHAP_STEP_CHALLENGE) << Case.Name;
      // A challenge too long for its buffer never reaches the fields after it.
      EXPECT_EQ(Exchange.InChallengeLength, 16u) << Case.Name;
      EXPECT_EQ(Exchange.Response[0], 0x5A) << Case.Name;
    }
  }
}

// The form asks for 12 to 16 characters; the exchange itself refuses 10 or
// fewer, and a stored secret that fills its field without a NUL is used
// whole (as the boot firmware table publishes it).
TEST_F(ChapExchangeTest, SecretLengths) {
  for (size_t Length : {10, 11, 0, 16, 17}) {
    std::memset(Session.AuthData.Config.ChapSecret, 0, ISCSI_CHAP_SECRET_SIZE);
    std::memset(Session.AuthData.Config.ChapSecret, 'k', Length);
    Connection.AuthStep = CHAP_STEP_CHALLENGE;
    EXPECT_EQ(Answer(Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x0102"})),
              Length <= 10 ? EFI_PROTOCOL_ERROR : EFI_SUCCESS)
        << Length << "-byte secret";
    if (Length > 10) {
      std::vector<UINT8> Expected = ExpectedResponse(1, std::string(Length, 'k'), {1, 2});
      EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Session.AuthData.Exchange.Response))
          << Length << "-byte secret: a response over another secret";
    }
  }
}

// A reverse secret too short to compute with is no proof the target can pass.
TEST_F(ChapExchangeTest, ShortReverseSecretFailsTheTarget) {
  Session.AuthData.Config.ChapType = ISCSI_CHAP_MUTUAL;
  std::strcpy(Session.AuthData.Config.ReverseChapSecret, "short");
  // Goes straight to the last step, so the short secret is met only when the target's proof is
  // checked.
  Connection.AuthStep = CHAP_STEP_VERIFY;
  Session.AuthData.Exchange.OutChallengeLength = 16;
  // The proof is computed with the same short secret and both keys are well formed. The result is
  // therefore a failed proof, EFI_SECURITY_VIOLATION, and not the EFI_PROTOCOL_ERROR of malformed
  // keys.
  std::string Proof = HexText(ExpectedResponse(0, "short", std::vector<UINT8>(16, 0)));
  EXPECT_EQ(Answer(Keys({"CHAP_N=t", "CHAP_R=" + Proof})), EFI_SECURITY_VIOLATION);
}

// Without CHAP the first request already asks to move on; a target that does
// not is asked again without keys.
TEST_F(ChapExchangeTest, NoChap) {
  Session.AuthData.Config.ChapType = ISCSI_CHAP_NONE;
  std::string First = RequestOk(true);
  // The null that ends the pair is part of the search, so None must be the whole value and not
  // just its beginning.
  EXPECT_NE(First.find(std::string("AuthMethod=None") + '\0'), std::string::npos);
  EXPECT_EQ(Answer(Keys({"TargetPortalGroupTag=3", "AuthMethod=None"})), EFI_SUCCESS);
  // The second request has no keys but still carries the T bit. The step stays at
  // CHAP_STEP_ALGORITHM, yet no CHAP_A is sent because no CHAP is configured.
  EXPECT_EQ(RequestOk(true), "");
  EXPECT_EQ(Answer(""), EFI_SUCCESS);
  EXPECT_EQ(Connection.AuthStep, CHAP_STEP_ALGORITHM);
}

TEST_F(ChapExchangeTest, FirstAnswerMustFitTheMethod) {
  RequestOk(false);
  // CHAP is configured and was the only method offered, so a target that picks None is refused
  // rather than let in without authentication.
  EXPECT_EQ(Answer(Keys({"TargetPortalGroupTag=1", "AuthMethod=None"})), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Connection.AuthStep, CHAP_STEP_INITIAL);
}

// Steps that wait for the target have nothing to send, and answers out of
// step are refused.
TEST_F(ChapExchangeTest, OutOfStep) {
  struct CASE {
    UINT8 ChapType;
    UINT8 Step;
    EFI_STATUS Request;  // of ChapAppendRequestKeys
    EFI_STATUS Answer;   // of ChapCheckAnswer with an empty answer
  };
  // The same step can be right for one call and wrong for the other. In CHAP_STEP_ALGORITHM there
  // is a request to build but no answer to take, and in mutual CHAP_STEP_RESPONSE our response
  // must go out before the target's proof may come in.
  const CASE Cases[] = {
      {ISCSI_CHAP_UNI, CHAP_STEP_CHALLENGE, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_UNI, CHAP_STEP_VERIFY, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_MUTUAL, CHAP_STEP_CHALLENGE, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_MUTUAL, CHAP_STEP_VERIFY, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_UNI, CHAP_STEP_ALGORITHM, EFI_SUCCESS, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_MUTUAL, CHAP_STEP_RESPONSE, EFI_SUCCESS, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_NONE, CHAP_STEP_RESPONSE, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
      {ISCSI_CHAP_UNI, 5, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
  };
  for (const CASE &Case : Cases) {
    Session.AuthData.Config.ChapType = Case.ChapType;
    Connection.AuthStep = Case.Step;
    EXPECT_EQ(Answer(""), Case.Answer)
        << "answer, type " << (int)Case.ChapType << " step " << (int)Case.Step;
    // Set again so that the request starts from the row's step, whatever the answer before it did.
    Connection.AuthStep = Case.Step;
    EFI_STATUS Status;
    bool Transit;
    std::string Text = Request(&Status, &Transit);
    EXPECT_EQ(Status, Case.Request)
        << "request, type " << (int)Case.ChapType << " step " << (int)Case.Step;
    // A refused request must leave no trace: neither part of its keys nor a T bit that would ask
    // to move on.
    if (Status != EFI_SUCCESS) {
      EXPECT_EQ(Text, "") << "nothing appended";
      EXPECT_FALSE(Transit);
    }
  }
}

// A stored CHAP name that fills its field runs on into the secret after it.
TEST_F(ChapExchangeTest, UnterminatedNameNeverCarriesTheSecret) {
  // Fills the field to its last byte, leaving no room for the terminating null. The request has to
  // be refused as a whole, and whatever text exists is searched for the secret.
  std::memset(Session.AuthData.Config.ChapName, 'n', ISCSI_CHAP_NAME_SIZE);
  Connection.AuthStep = CHAP_STEP_RESPONSE;
  EFI_STATUS Status;
  bool Transit;
  std::string Text = Request(&Status, &Transit);
  EXPECT_EQ(Status, EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Text.find(InitiatorSecret), std::string::npos) << Printable(Text);
}

// A new login starts from the configured inputs alone.
TEST_F(ChapExchangeTest, FirstRequestForgetsTheLastExchange) {
  std::memset(&Session.AuthData.Exchange, 0x5A, sizeof(Session.AuthData.Exchange));
  RequestOk(false);
  const UINT8 *Raw = (const UINT8 *)&Session.AuthData.Exchange;
  // The count of zero bytes equals the size of the structure, so every byte was cleared, padding
  // included. The configured secret lies outside it and must survive, as the check below shows.
  EXPECT_EQ(std::count(Raw, Raw + sizeof(CHAP_EXCHANGE_STATE), 0),
            (long)sizeof(CHAP_EXCHANGE_STATE));
  EXPECT_STREQ(Session.AuthData.Config.ChapSecret, InitiatorSecret);
}

TEST_F(ChapExchangeTest, OutOfMemoryWhileBuildingTheResponse) {
  Session.AuthData.Config.ChapType = ISCSI_CHAP_MUTUAL;
  Connection.AuthStep = CHAP_STEP_RESPONSE;
  // Allocated before any failure is switched on, and used for both rounds, so the failures hit
  // only the building of the response.
  PACKET_BUFFER *Pdu = PduCreate(ISCSI_BHS_SIZE, 8192);
  ASSERT_NE(Pdu, nullptr);
  for (int Fail = 0; Fail < 2; Fail++) {
    Fake.FailAfter = Fail;
    EXPECT_EQ(ChapAppendRequestKeys(&Connection, Pdu), EFI_OUT_OF_RESOURCES) << Fail;
    // Switched off before the checks. The step must still be CHAP_STEP_RESPONSE, as the second
    // round does not set it again and a caller could build the request anew.
    Fake.FailAfter = -1;
    EXPECT_EQ(Connection.AuthStep, CHAP_STEP_RESPONSE);
  }
  PacketBufferFree(Pdu);
}

}  // namespace
