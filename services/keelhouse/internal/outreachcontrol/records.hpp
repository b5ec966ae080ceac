#pragma once
// Outreach control records: the leases, completions and failures of the outreach queues,
// mailbox cursors and watches, cached messages and attachments, and rule reservations.
// Declared for the feature that will use them; nothing builds, encodes or decodes them yet.
// Their members come with that feature; JSON keys are in lower snake case.

namespace keelhouse::outreachcontrol {

struct AttachmentDelivery {};
struct AttachmentLease {};
struct AttachmentRef {};
struct AuthorizedReply {};
struct AutoReplyCheck {};
struct CachedMessage {};
struct ConversationSource {};
struct ExecuteManualSend {};
struct GmailHistoryCommit {};
struct GmailHistoryGap {};
struct GmailResetCommit {};
struct GmailState {};
struct GmailWatch {};
struct GmailWatchCommit {};
struct IMAPCursor {};
struct IMAPCursorCommit {};
struct IMAPHistoryGap {};
struct IMAPResetCommit {};
struct InboundCompletion {};
struct InboundFailure {};
struct InboundLease {};
struct OutboxCompletion {};
struct OutboxFailure {};
struct OutboxItem {};
struct ProviderAttachment {};
struct ProviderMessage {};
struct PurgeResult {};
struct QRLease {};
struct QRUpdate {};
struct RecordedDisposition {};
struct RefreshCompletion {};
struct RefreshFailure {};
struct RefreshLease {};
struct Reservation {};
struct RuleActionReservation {};
struct RuleInput {};

}  // namespace keelhouse::outreachcontrol
