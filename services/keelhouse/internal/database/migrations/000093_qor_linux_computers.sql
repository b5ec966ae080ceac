-- Local servers accept computers of every supported desktop platform.
ALTER TABLE computers DROP CONSTRAINT computers_platform_check;
ALTER TABLE computers ADD CONSTRAINT computers_platform_check CHECK (platform IN ('win32', 'darwin', 'linux'));
