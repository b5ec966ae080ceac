-- New connection categories; alone in this file so that later files can use them.
ALTER TYPE connection_category ADD VALUE IF NOT EXISTS 'outreach';
ALTER TYPE connection_category ADD VALUE IF NOT EXISTS 'media';
