/*
 * Pins down the JSON form and the failure behaviour of the cancel request and its reply. The
 * fixture turns records into text and text into records through the real converters, and the tests
 * compare exact strings, exact error messages and round trips. The two readers differ on a missing
 * id: the request reader refuses it, while the reply reader takes it as 0. A change to member
 * order, spacing or message wording therefore fails here.
 */
#include "graph/records/cancellation/CancelCompletedData.h"
#include "graph/records/cancellation/CancelCompletedDataJsonConverter.h"
#include "graph/records/cancellation/RequestCancelData.h"
#include "graph/records/cancellation/RequestCancelDataJsonConverter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"

#include "support/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using Tervan::ConverterRegistry;
using Tervan::Graph::CancelCompletedData;
using Tervan::Graph::CancelCompletedDataJsonConverter;
using Tervan::Graph::RequestCancelData;
using Tervan::Graph::RequestCancelDataJsonConverter;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;

using Status = CancelCompletedData::Status;

// Holds both converters and wraps them in text-based helpers, so each test can state its input and
// expected output as plain JSON. Conversion errors pass through the helpers to the test.
class CancellationRecordsTest : public ::testing::Test {
protected:
    std::string WriteRequest(const RequestCancelData& request) {
        // With false the text comes out without spaces or line breaks, which the literal
        // comparisons in the tests rely on.
        return Tervan::JsonToString(mRequestConverter.ToJson(request, mRegistry), false);
    }
    std::string WriteReply(const CancelCompletedData& reply) {
        return Tervan::JsonToString(mReplyConverter.ToJson(reply, mRegistry), false);
    }
    std::unique_ptr<RequestCancelData> ReadRequest(const std::string& text) {
        const auto document = Parse(text);
        auto object = mRequestConverter.FromJson(document, mRegistry);
        // Ownership moves from the base pointer to the typed one through release(); the cast holds
        // because this converter creates exactly this record type.
        return std::unique_ptr<RequestCancelData>(dynamic_cast<RequestCancelData*>(object.release()));
    }
    std::unique_ptr<CancelCompletedData> ReadReply(const std::string& text) {
        const auto document = Parse(text);
        auto object = mReplyConverter.FromJson(document, mRegistry);
        return std::unique_ptr<CancelCompletedData>(dynamic_cast<CancelCompletedData*>(object.release()));
    }

    // Nothing is registered here: both converters ignore the registry, and it only fills their
    // parameter.
    ConverterRegistry mRegistry;
    RequestCancelDataJsonConverter mRequestConverter;
    CancelCompletedDataJsonConverter mReplyConverter;
};

TEST_F(CancellationRecordsTest, RecordsCarryTheirTypeIdsAndDefaults) {
    EXPECT_EQ(RequestCancelData::GetTypeName().GetName(), "Tervan::Graph::RequestCancelData");
    EXPECT_EQ(CancelCompletedData::GetTypeName().GetName(), "Tervan::Graph::CancelCompletedData");
    // The id is compared three ways, through the static name, an instance and the converter, since
    // all must agree for a record to be matched with its converter.
    EXPECT_EQ(RequestCancelData().GetTypeId(), RequestCancelData::GetTypeName());
    EXPECT_EQ(CancelCompletedData().GetTypeId(), CancelCompletedData::GetTypeName());
    EXPECT_EQ(mRequestConverter.GetTypeId(), RequestCancelData::GetTypeName());
    EXPECT_EQ(mReplyConverter.GetTypeId(), CancelCompletedData::GetTypeName());

    const RequestCancelData request;
    EXPECT_EQ(request.mId, 0u);
    EXPECT_EQ(request.mRequestId, 0u);
    const CancelCompletedData reply;
    EXPECT_EQ(reply.mId, 0u);
    EXPECT_EQ(reply.mStatus, Status::Undefined);
    EXPECT_FALSE(reply.mDescription);
}

TEST_F(CancellationRecordsTest, MemoryBytesAreTheRecordSize) {
    EXPECT_EQ(RequestCancelData().GetMemoryBytes(), sizeof(RequestCancelData));
    CancelCompletedData described;
    // A text of 5000 characters is far larger than the record, so counting it would clearly change
    // the result.
    described.mDescription = std::string(5000, 'd');
    EXPECT_EQ(CancelCompletedData().GetMemoryBytes(), sizeof(CancelCompletedData));
    EXPECT_EQ(described.GetMemoryBytes(), sizeof(CancelCompletedData));
}

// ---- Cancel request

TEST_F(CancellationRecordsTest, RequestIsWrittenWithoutType) {
    EXPECT_EQ(WriteRequest(RequestCancelData()), R"({"id":0,"requestId":0})");
    RequestCancelData request;
    request.mId = 12;
    // The largest 64-bit value has no exact double form, so a detour through floating point on
    // writing or reading would change its digits.
    request.mRequestId = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(WriteRequest(request), R"({"id":12,"requestId":18446744073709551615})");
    const auto read = ReadRequest(WriteRequest(request));
    EXPECT_EQ(read->mId, 12u);
    EXPECT_EQ(read->mRequestId, std::numeric_limits<uint64_t>::max());
}

TEST_F(CancellationRecordsTest, RequestReaderNeedsBothIds) {
    // The members come in reverse order beside an unrelated "type", showing that lookup goes by
    // name and that the type text is not checked.
    const auto request = ReadRequest(R"({"type":"Whatever","requestId":18446744073709551615,"id":3})");
    EXPECT_EQ(request->mId, 3u);
    EXPECT_EQ(request->mRequestId, std::numeric_limits<uint64_t>::max());

    // Covers missing, negative, fractional, string and null ids. 1e2 equals 100 but is still
    // refused because of its exponent form, and 18446744073709551616 is one above the 64-bit
    // maximum. An array has no members to find, so it fails like a missing id.
    const std::vector<std::string> refused = {
        R"({"id":1})",
        R"({"requestId":1})",
        R"({"id":-1,"requestId":1})",
        R"({"id":1,"requestId":1.5})",
        R"({"id":1,"requestId":1e2})",
        R"({"id":1,"requestId":"1"})",
        R"({"id":1,"requestId":null})",
        R"({"id":1,"requestId":18446744073709551616})",
        "[1,2]",
    };
    for (const auto& json : refused) {
        SCOPED_TRACE(json);
        EXPECT_EQ(RuntimeErrorMessage([&] { ReadRequest(json); }), "json value is not an uint64_t");
    }
}

// ---- Reply

TEST_F(CancellationRecordsTest, ReplyIsWrittenWithoutType) {
    // A default record writes its status but no description member at all.
    EXPECT_EQ(WriteReply(CancelCompletedData()), R"({"id":0,"status":"Undefined"})");

    CancelCompletedData failed;
    failed.mId = 8;
    failed.mStatus = Status::Error;
    failed.mDescription = "Cancel Request Failed";
    EXPECT_EQ(WriteReply(failed), R"({"id":8,"status":"Error","description":"Cancel Request Failed"})");

    CancelCompletedData succeeded;
    succeeded.mId = std::numeric_limits<uint64_t>::max();
    succeeded.mStatus = Status::Success;
    EXPECT_EQ(WriteReply(succeeded), R"({"id":18446744073709551615,"status":"Success"})");
}

TEST_F(CancellationRecordsTest, ReplyWriterRefusesAStatusOutsideTheEnumeration) {
    CancelCompletedData reply;
    // The names cover 0 to 2, so 3 is the first value past the end and -1 the first before the
    // start. Both casts are well defined because the enumeration has a fixed int32_t base.
    reply.mStatus = static_cast<Status>(3);
    EXPECT_EQ(RuntimeErrorMessage([&] { WriteReply(reply); }), "No such string");
    reply.mStatus = static_cast<Status>(-1);
    EXPECT_EQ(RuntimeErrorMessage([&] { WriteReply(reply); }), "No such string");
}

TEST_F(CancellationRecordsTest, ReplyRoundTrips) {
    for (const Status status : {Status::Success, Status::Error, Status::Undefined}) {
        // Unset and empty are separate cases: three statuses by three descriptions give nine
        // records, and the reader must keep "" apart from no description.
        for (const std::optional<std::string>& description :
             {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("why")}) {
            CancelCompletedData reply;
            reply.mId = 77;
            reply.mStatus = status;
            reply.mDescription = description;
            const std::string written = WriteReply(reply);
            SCOPED_TRACE(written);
            const auto read = ReadReply(written);
            EXPECT_EQ(read->mId, 77u);
            EXPECT_EQ(read->mStatus, status);
            EXPECT_EQ(read->mDescription, description);
            // Writing the read record again must give the same text, which also catches a
            // difference that the member checks miss.
            EXPECT_EQ(WriteReply(*read), written);
        }
    }
}

TEST_F(CancellationRecordsTest, ReplyReaderTakesAMissingIdAsZero) {
    // Only the id may be left out. Once read, the gap is gone: the record writes an explicit 0.
    const auto reply = ReadReply(R"({"status":"Success"})");
    EXPECT_EQ(reply->mId, 0u);
    EXPECT_EQ(reply->mStatus, Status::Success);
    EXPECT_FALSE(reply->mDescription);
    EXPECT_EQ(WriteReply(*reply), R"({"id":0,"status":"Success"})");
}

TEST_F(CancellationRecordsTest, ReplyReaderRefusesMalformedMembers) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Status names must match in full, so a lower-case letter, a trailing space or a trailing NUL
    // is refused; the NUL case would pass if the comparison stopped at the terminator. "[]" gets
    // past the id, which counts as 0, and fails on the missing status.
    const std::vector<Case> cases = {
        {R"({"id":1})", "No such value"},
        {R"({})", "No such value"},
        {R"({"id":1,"status":"success"})", "No such value"},
        {R"({"id":1,"status":"Success "})", "No such value"},
        {R"({"id":1,"status":""})", "No such value"},
        {R"({"id":1,"status":"Success\u0000"})", "No such value"},
        {R"({"id":1,"status":0})", "json value is not a string"},
        {R"({"id":1,"status":null})", "json value is not a string"},
        {R"({"id":1,"status":"Error","description":null})", "json value is not a string"},
        {R"({"id":1,"status":"Error","description":["x"]})", "json value is not a string"},
        {R"({"id":-1,"status":"Error"})", "json value is not an uint64_t"},
        {R"({"id":1.5,"status":"Error"})", "json value is not an uint64_t"},
        {R"({"id":"1","status":"Error"})", "json value is not an uint64_t"},
        {R"({"id":null,"status":"Error"})", "json value is not an uint64_t"},
        // Reading order decides which failure is reported.
        {R"({"id":-1,"status":"x","description":null})", "json value is not an uint64_t"},
        {R"({"id":1,"status":"x","description":null})", "No such value"},
        {"[]", "No such value"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { ReadReply(entry.json); }), entry.message);
    }
}

TEST_F(CancellationRecordsTest, WritersRefuseTheOtherRecord) {
    // Both records derive from Data, so the mix-up compiles and only the writer's reference cast
    // catches it at run time.
    EXPECT_THROW(mRequestConverter.ToJson(CancelCompletedData(), mRegistry), std::bad_cast);
    EXPECT_THROW(mReplyConverter.ToJson(RequestCancelData(), mRegistry), std::bad_cast);
}

} // namespace
