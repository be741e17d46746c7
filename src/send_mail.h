#pragma once
// Sending mail over SMTP with its local and Sent copies, the SMTP settings test, drafts on the server.
