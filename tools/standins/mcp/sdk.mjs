// The pinned SDK's client for test packages elsewhere in the tree, so that the SDK version
// is locked once, here.
export { Client } from "@modelcontextprotocol/sdk/client/index.js";
