-- Person profiles: chosen display name, title and avatar.
ALTER TABLE users
  ADD COLUMN profile_name_custom boolean NOT NULL DEFAULT false,
  ADD COLUMN title text NOT NULL DEFAULT '' CHECK (char_length(title) <= 120),
  ADD COLUMN avatar_version text NOT NULL DEFAULT '',
  ADD COLUMN profile_version bigint NOT NULL DEFAULT 1;
CREATE TABLE user_avatars (
  user_id uuid PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  body bytea NOT NULL CONSTRAINT user_avatars_body_size CHECK (octet_length(body) <= 262144)
);
