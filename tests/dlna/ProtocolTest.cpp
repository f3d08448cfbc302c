/*
 * Checks the network media server's protocol pieces against fixed inputs: the address rules that
 * decide which clients are admitted, the reading and answering of SSDP discovery datagrams, and
 * the reading and writing of SOAP control calls. NetworkRule is built from a space- or
 * comma-separated list of CIDR ranges and single hosts, and is then asked about single addresses.
 * Ssdp::parse turns text into a request, Ssdp::readSearch validates it as a search, and
 * Ssdp::matching picks the targets that a search target names. Soap::parse and Soap::answer are
 * tested both ways, so a written answer must parse back to its values.
 */
#include <gtest/gtest.h>

#include <string>

#include "dlna/NetworkRule.h"
#include "dlna/Soap.h"
#include "dlna/SsdpMessage.h"

namespace {

// The private, link-local and loopback ranges, separated by spaces.
const char* const kDefaultNetworks = "10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 127.0.0.0/8";

TEST(NetworkRule, DefaultRuleAdmitsPrivateLinkLocalAndLoopbackOnly) {
    const NetworkRule rule(kDefaultNetworks);
    const struct {
        const char* address;
        bool admitted;
    } cases[] = {
        {"192.168.1.20", true}, {"10.200.3.4", true},     {"172.16.0.1", true},  {"172.31.255.255", true},
        {"169.254.7.7", true},  {"127.0.0.1", true},      {"172.32.0.1", false}, {"8.8.8.8", false},
        {"100.64.0.1", false},  {"192.169.0.1", false},   {"", false},           {"1.2.3", false},
        {"256.1.1.1", false},   {"192.168.1.1x", false},  {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.admits(std::string(c.address)), c.admitted) << c.address;
}

TEST(NetworkRule, HostsCommasAndRejectedEntries) {
    std::vector<std::string> rejected;
    // Entries may be split by commas as well as spaces, and a bare address stands for that one
    // host. Entries that cannot be read, including a prefix over 32 or trailing text after it, go
    // to `rejected` in input order, and the rest still apply.
    const NetworkRule rule("192.168.5.7, 10.1.0.0/16,nonsense 1.2.3.4/33 0.0.0.0/0x", &rejected);
    EXPECT_TRUE(rule.admits("192.168.5.7"));
    EXPECT_FALSE(rule.admits("192.168.5.8"));
    EXPECT_TRUE(rule.admits("10.1.255.1"));
    EXPECT_FALSE(rule.admits("10.2.0.1"));
    EXPECT_EQ(rejected, (std::vector<std::string>{"nonsense", "1.2.3.4/33", "0.0.0.0/0x"}));
    // An empty list gives an empty rule, and "/0" admits every IPv4 address.
    EXPECT_TRUE(NetworkRule("").empty());
    EXPECT_TRUE(NetworkRule("0.0.0.0/0").admits("8.8.8.8"));
}

// A root device with two services, so it answers for five targets.
Ssdp::Device device() {
    return {"2f0c6c1e-0000-4000-8000-000000000001",
            "urn:schemas-upnp-org:device:MediaServer:1",
            {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:schemas-upnp-org:service:ConnectionManager:1"}};
}

// Passes true to readSearch; the refused cases below show that MX is then required.
bool readSearch(const std::string& text, Ssdp::Search& search) {
    Ssdp::Request request;
    return Ssdp::parse(text.data(), text.size(), request) && Ssdp::readSearch(request, true, search);
}

TEST(Ssdp, ReadsSearchesAndBoundsTheirDelay) {
    Ssdp::Search search;
    ASSERT_TRUE(readSearch("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                           "MX: 120\r\nST: ssdp:all\r\n\r\n",
                           search));
    EXPECT_EQ(search.target, "ssdp:all");
    // An MX of 120 is cut down to the maximum delay rather than refused.
    EXPECT_EQ(search.delaySeconds, Ssdp::kMaxDelaySeconds);
    // Bare LF line endings and lowercase header names are accepted.
    ASSERT_TRUE(readSearch("M-SEARCH * HTTP/1.1\nman: \"ssdp:discover\"\nmx: 2\nst: upnp:rootdevice\n", search));
    EXPECT_EQ(search.delaySeconds, 2);

    const char* refused[] = {
        "M-SEARCH * HTTP/1.1\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",                               // no MAN
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",              // multicast without MX
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: -1\r\nST: ssdp:all\r\n\r\n",    // MX not a number
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",                     // no ST
        "NOTIFY * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",       // not a search
        "M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH *\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nno colon here\r\n\r\n",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(readSearch(text, search)) << text;

    std::string many = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n";
    // The kMaxHeaders extra headers come on top of the three real ones, so the count goes over the
    // limit.
    for (size_t i = 0; i < Ssdp::kMaxHeaders; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_FALSE(readSearch(many + "\r\n", search));
    std::string large = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\nX: ";
    // One header value of kMaxDatagram bytes makes the whole text longer than a datagram may be.
    large += std::string(Ssdp::kMaxDatagram, 'a') + "\r\n\r\n";
    EXPECT_FALSE(readSearch(large, search));
}

TEST(Ssdp, AnswersOnlyWhatIsAskedFor) {
    const Ssdp::Device d = device();
    // Five targets are returned: upnp:rootdevice, the uuid, the device type and the two service
    // types.
    EXPECT_EQ(Ssdp::matching(d, "ssdp:all").size(), 5u);
    const struct {
        const char* target;
        const char* usn;
    } cases[] = {
        {"upnp:rootdevice", "uuid:2f0c6c1e-0000-4000-8000-000000000001::upnp:rootdevice"},
        {"uuid:2f0c6c1e-0000-4000-8000-000000000001", "uuid:2f0c6c1e-0000-4000-8000-000000000001"},
        {"urn:schemas-upnp-org:device:MediaServer:1",
         "uuid:2f0c6c1e-0000-4000-8000-000000000001::urn:schemas-upnp-org:device:MediaServer:1"},
        {"urn:schemas-upnp-org:service:ContentDirectory:1",
         "uuid:2f0c6c1e-0000-4000-8000-000000000001::urn:schemas-upnp-org:service:ContentDirectory:1"},
    };
    for (const auto& c : cases) {
        const std::vector<Ssdp::Target> found = Ssdp::matching(d, c.target);
        ASSERT_EQ(found.size(), 1u) << c.target;
        EXPECT_EQ(found[0].type, c.target);
        EXPECT_EQ(found[0].usn, c.usn);
    }
    // Matching is exact: another device, another version, an unknown uuid and a type without a
    // version all find nothing.
    for (const char* other : {"urn:schemas-upnp-org:device:MediaRenderer:1", "urn:schemas-upnp-org:service:ContentDirectory:2",
                              "uuid:other", "urn:schemas-upnp-org:service:ContentDirectory"})
        EXPECT_TRUE(Ssdp::matching(d, other).empty()) << other;

    // The arguments are the location, the server string and the max-age in seconds.
    const std::string answer = Ssdp::searchAnswer(Ssdp::matching(d, "upnp:rootdevice")[0],
                                                  "http://192.168.1.2:8081/upnp/description.xml", "Linux UPnP/1.0 X/1", 1800);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(answer.find("\r\nLOCATION: http://192.168.1.2:8081/upnp/description.xml\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nCACHE-CONTROL: max-age=1800\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nEXT:\r\n"), std::string::npos);
    // With false, announcement builds a byebye notice, which carries no LOCATION.
    const std::string byebye = Ssdp::announcement(Ssdp::targets(d)[0], false, "", "", 1800);
    EXPECT_NE(byebye.find("NTS: ssdp:byebye\r\n"), std::string::npos);
    EXPECT_EQ(byebye.find("LOCATION"), std::string::npos);
}

// Wraps `inner` in a SOAP 1.1 envelope and body.
std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner +
           "</s:Body></s:Envelope>";
}

TEST(Soap, ReadsACall) {
    Soap::Call call;
    std::string error;
    // The entity in ObjectID is decoded, the empty SortCriteria counts as an argument, and the XML
    // comment is skipped.
    ASSERT_TRUE(Soap::parse(envelope("<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                                     "<ObjectID>music/genres/Rock &amp; Roll</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                                     "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>20</RequestedCount>"
                                     "<SortCriteria/><!-- a comment --></u:Browse>"),
                            call, error))
        << error;
    EXPECT_EQ(call.action, "Browse");
    EXPECT_EQ(call.serviceType, "urn:schemas-upnp-org:service:ContentDirectory:1");
    EXPECT_EQ(call.argument("ObjectID"), "music/genres/Rock & Roll");
    EXPECT_EQ(call.argument("RequestedCount"), "20");
    EXPECT_EQ(call.argument("SortCriteria"), "");
    // A missing argument reads as "", the same as an empty one.
    EXPECT_EQ(call.argument("Missing"), "");
}

TEST(Soap, RefusesWhatIsNoCallWithinBounds) {
    std::string deep;
    for (int i = 0; i < Soap::kMaxDepth + 2; ++i) deep += "<a>";
    std::string manyArguments = "<u:Browse xmlns:u=\"x\">";
    for (size_t i = 0; i <= Soap::kMaxArguments; ++i) manyArguments += "<A" + std::to_string(i) + ">1</A" + std::to_string(i) + ">";
    manyArguments += "</u:Browse>";
    // Refused in order: no input, non-XML, a DTD with nested entities, nesting past kMaxDepth, one
    // argument over kMaxArguments, a body over kMaxBody, an envelope without a Body, an empty
    // Body, and a document outside the envelope. Each refusal must also fill `error`.
    const std::string cases[] = {
        "",
        "not xml at all",
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" +
            envelope("<u:Browse xmlns:u=\"x\"><ObjectID>&b;</ObjectID></u:Browse>"),
        envelope("<u:Browse xmlns:u=\"x\"><ObjectID>" + deep + "</ObjectID></u:Browse>"),
        envelope(manyArguments),
        envelope("<u:Browse xmlns:u=\"x\"><ObjectID>" + std::string(Soap::kMaxBody, 'a') + "</ObjectID></u:Browse>"),
        "<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>",
        envelope(""),
        "<Other><Body><Browse/></Body></Other>",
    };
    for (const std::string& body : cases) {
        Soap::Call call;
        std::string error;
        EXPECT_FALSE(Soap::parse(body, call, error)) << body.substr(0, 200);
        EXPECT_FALSE(error.empty());
    }
}

TEST(Soap, AnswersEscapeTheirValues) {
    // The DIDL text is escaped once, so the markup arrives as character data.
    const std::string answer = Soap::answer("urn:x:service:S:1", "Browse", {{"Result", "<DIDL-Lite a=\"1\">&</DIDL-Lite>"}});
    EXPECT_NE(answer.find("<u:BrowseResponse xmlns:u=\"urn:x:service:S:1\"><Result>&lt;DIDL-Lite a=&quot;1&quot;&gt;&amp;&lt;/DIDL-Lite&gt;</Result></u:BrowseResponse>"),
              std::string::npos);
    Soap::Call call;
    std::string error;
    // What the server writes, a reader reads back.
    ASSERT_TRUE(Soap::parse(answer, call, error)) << error;
    EXPECT_EQ(call.argument("Result"), "<DIDL-Lite a=\"1\">&</DIDL-Lite>");
    const std::string fault = Soap::fault(701, "No such object");
    EXPECT_NE(fault.find("<errorCode>701</errorCode><errorDescription>No such object</errorDescription>"), std::string::npos);
    // The control byte 0x01 is replaced by a space.
    EXPECT_EQ(Soap::escape(std::string("a\x01" "b")), "a b");
}

}  // namespace
